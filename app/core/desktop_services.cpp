/*
 * Puts up native GTK file choosers as coroutines, reads and writes files, and hands links to the
 * desktop. A save goes from the dialog's path through extension normalization to a replacing write
 * run by runInThread, and is logged once that has been awaited. The choosers turn GTK's response
 * signal into an awaitable through a Completer, and a cancelled dialog yields an empty optional
 * instead of an error. File helpers report failures as std::system_error, built from errno. Text
 * that goes into the log is reduced first: files appear by their last path segment, long mail
 * bodies are cut.
 */
#include "app/base/product.h"
#include "app/core/desktop_services.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/window.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/core/app_log.h"

namespace qvr::ui {

namespace {

// An empty ending matches everything. The length check must come first, or the subtraction below
// would wrap around.
bool endsWithIgnoringCase(std::string_view text, std::string_view ending) {
  if (ending.size() > text.size()) return false;
  const auto tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    // The casts matter for bytes above 127: passing a negative char to tolower is undefined.
    if (std::tolower(static_cast<unsigned char>(tail[i])) !=
        std::tolower(static_cast<unsigned char>(ending[i]))) {
      return false;
    }
  }
  return true;
}

std::string dotted(std::string_view extension) {
  std::string out = ".";
  out += extension;
  return out;
}

// errno is read here, not passed in, so a caller must not let another call overwrite it between
// the failure and this one.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- Window operations ----------------------------------------------------

Task<void> RealWindowService::openKeyboard() {
  return invoke("openKeyboard");
}

// The unreachable co_return makes this function a coroutine. The throw therefore happens in the
// coroutine body and goes to the task's promise; without it, this would be a plain function
// throwing at its caller.
Task<void> RealWindowService::invoke(std::string operation) {
  throw UnsupportedWindowOperationException(std::move(operation));
  co_return;
}

// ---- Paths and files ----------------------------------------------------------

std::string stripExtension(std::string_view name, std::string_view extension) {
  // Removes one ending at most, in any case: "take.MID" with "mid" gives "take", while
  // "take.mid.mid" gives "take.mid".
  const std::string ending = dotted(extension);
  if (endsWithIgnoringCase(name, ending)) {
    return std::string(name.substr(0, name.size() - ending.size()));
  }
  return std::string(name);
}

// Strips every repetition of the extension and then adds it once in the caller's spelling:
// "take.mid.MID" with "mid" becomes "take", then "take.mid". The loop ends even for an empty
// extension, since the ending holds at least the dot and each pass shortens the path.
std::string normalizeSavePath(std::string_view path, std::string_view extension) {
  const std::string ending = dotted(extension);
  while (endsWithIgnoringCase(path, ending)) path.remove_suffix(ending.size());
  return std::string(path) + ending;
}

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::string lastPathSegment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds a glob that matches either case by giving each letter its own set: "mid" becomes
// "*.[mM][iI][dD]". Digits and other plain characters are copied.
std::string caseInsensitivePattern(std::string_view extension) {
  std::string out = "*.";
  for (const char ch : extension) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      // A glob metacharacter inside brackets stands for itself, so an extension containing one is
      // matched literally.
      out += ']';
    } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']') {
      out += '[';
      out += ch;
      out += ']';
    } else {
      out += ch;
    }
  }
  return out;
}

// Writes a sibling temporary file completely, then renames it over the target. Being in the same
// directory keeps the rename within one directory, where it replaces the name in one step, so a
// reader finds the old content or the new, never a part. Every failure after the open removes the
// temporary file and throws.
void writeFileReplacing(const std::filesystem::path& path, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  // A short hidden name beside the target, so that long file names still fit.
  const std::filesystem::path temp =
      path.parent_path() /
      (".qvr-save-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp");
  // The process id and the atomic counter keep names apart between processes and between threads.
  // O_EXCL makes a leftover file of the same name an error instead of overwriting it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno("cannot write " + path.string());
  auto fail = [&](const std::string& what) {
    // close and unlink may both change errno, so the original reason is put back before throwErrno
    // reads it.
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    throwErrno(what);
  };
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so each pass continues at the first unwritten one. A
  // call interrupted by a signal is simply repeated.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail("cannot write " + path.string());
  // This branch does not use fail, which would close the descriptor a second time; by then another
  // thread could have been given the same number.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throwErrno("cannot write " + path.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throwErrno("cannot write " + path.string());
  }
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("cannot read " + path.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throwErrno("cannot read " + path.string());
  return content;
}

// The strings are taken by value so that they live in the coroutine frame across the wait; log is
// a reference and must outlive the task. The result is the name actually written, not the full
// path: choosing "/x/take" with "mid" returns "take.mid".
Task<std::string> finishSave(std::string chosenPath, std::string extension, std::string data,
                             AppLog& log) {
  const std::string path = normalizeSavePath(chosenPath, extension);
  // The work is a named task: a lambda temporary inside the co_await
  // expression is destroyed twice by g++ 12.
  auto write = [path, data = std::move(data)] { writeFileReplacing(path, data); };
  Task<void> writing = runInThread(std::move(write));
  co_await std::move(writing);
  std::string name = lastPathSegment(path);
  log.add("file", "saved " + name);
  co_return name;
}

// ---- File dialogs -------------------------------------------------------------

RealFileDialogService::RealFileDialogService(Gtk::Window* parent)
    : RealFileDialogService(parent, AppLog::instance()) {}

RealFileDialogService::RealFileDialogService(Gtk::Window* parent, AppLog& log)
    : parent_(parent), log_(log) {}

Task<std::optional<std::string>> RealFileDialogService::choose(bool save, FileTypeFilter filter,
                                                               std::string suggestedName,
                                                               std::string title) {
  const auto action = save ? Gtk::FILE_CHOOSER_ACTION_SAVE : Gtk::FILE_CHOOSER_ACTION_OPEN;
  // The toolkit does not own a native chooser, so this reference, held in the coroutine frame,
  // keeps it alive while the response is awaited.
  auto dialog = parent_ ? Gtk::FileChooserNative::create(title, *parent_, action)
                        : Gtk::FileChooserNative::create(title, action);
  dialog->set_modal(true);
  auto fileFilter = Gtk::FileFilter::create();
  fileFilter->set_name(filter.label);
  for (const auto& extension : filter.extensions) {
    fileFilter->add_pattern(caseInsensitivePattern(extension));
  }
  dialog->add_filter(fileFilter);
  if (save) {
    dialog->set_do_overwrite_confirmation(true);
    dialog->set_current_name(suggestedName);
  }
  Completer<int> response;
  // The handler holds its own copy of the completer; it is mutable because complete is called on
  // that copy.
  dialog->signal_response().connect([response](int id) mutable { response.complete(id); });
  dialog->show();
  const int id = co_await response.task();
  if (id != Gtk::RESPONSE_ACCEPT) co_return std::nullopt;
  std::string path = dialog->get_filename();
  // The chooser gives no filename when the selection has no local path, which is treated like a
  // cancel.
  if (path.empty()) co_return std::nullopt;
  co_return path;
}

Task<std::optional<ChosenFile>> RealFileDialogService::chooseOpen(
    std::vector<std::string> extensions, std::string title) {
  // The token is taken before the first suspension and passed to guard, because log_ is a member
  // of this object and is used after the wait.
  const AliveToken alive = lifetime_.token();
  FileTypeFilter filter;
  filter.label = std::string(kProductName);
  filter.extensions = std::move(extensions);
  const std::optional<std::string> path =
      co_await guard(alive, choose(false, std::move(filter), std::string(), std::move(title)));
  if (!path) co_return std::nullopt;
  std::string name = lastPathSegment(*path);
  log_.add("file", "opened " + name);
  co_return ChosenFile{std::move(name), *path};
}

Task<std::optional<std::string>> RealFileDialogService::save(std::string suggestedName,
                                                             std::string extension,
                                                             std::string data, std::string title) {
  const AliveToken alive = lifetime_.token();
  FileTypeFilter filter;
  filter.label = upper(extension);
  filter.extensions.push_back(extension);
  // The dialog suggests the name without its extension and finishSave puts it back: "take.mid" is
  // offered as "take" and saved as "take.mid".
  std::string suggestion = stripExtension(suggestedName, extension);
  const std::optional<std::string> path =
      co_await guard(alive,
                     choose(true, std::move(filter), std::move(suggestion), std::move(title)));
  if (!path) co_return std::nullopt;
  co_return co_await finishSave(*path, extension, std::move(data), log_);
}

Task<std::optional<std::string>> RealFileDialogService::saveText(std::string content,
                                                                 std::string extension,
                                                                 std::string suggestedName,
                                                                 std::string title) {
  return save(std::move(suggestedName), std::move(extension), std::move(content),
              std::move(title));
}

Task<std::optional<std::string>> RealFileDialogService::saveBytes(std::vector<std::uint8_t> bytes,
                                                                  std::string extension,
                                                                  std::string suggestedName,
                                                                  std::string title) {
  // Building the string from iterators keeps zero bytes, and the write goes by size, so binary
  // data passes through unchanged.
  return save(std::move(suggestedName), std::move(extension),
              std::string(bytes.begin(), bytes.end()), std::move(title));
}

// Unlike save, this writes nothing and returns the path just as the dialog gave it: no extension
// is added or stripped, as several filters may be offered.
Task<std::optional<std::string>> RealFileDialogService::chooseSavePath(
    std::vector<FileTypeFilter> filters, std::string suggestedName, std::string title) {
  const AliveToken alive = lifetime_.token();
  const auto action = Gtk::FILE_CHOOSER_ACTION_SAVE;
  auto dialog = parent_ ? Gtk::FileChooserNative::create(title, *parent_, action)
                        : Gtk::FileChooserNative::create(title, action);
  dialog->set_modal(true);
  for (const FileTypeFilter& filter : filters) {
    auto fileFilter = Gtk::FileFilter::create();
    fileFilter->set_name(filter.label);
    for (const auto& extension : filter.extensions)
      fileFilter->add_pattern(caseInsensitivePattern(extension));
    dialog->add_filter(fileFilter);
  }
  dialog->set_do_overwrite_confirmation(true);
  dialog->set_current_name(suggestedName);
  Completer<int> response;
  dialog->signal_response().connect([response](int id) mutable { response.complete(id); });
  dialog->show();
  const int id = co_await guard(alive, response.task());
  if (id != Gtk::RESPONSE_ACCEPT) co_return std::nullopt;
  std::string path = dialog->get_filename();
  if (path.empty()) co_return std::nullopt;
  co_return path;
}

// ---- Links ------------------------------------------------------------------

RealUrlLauncher::RealUrlLauncher(Gtk::Window* parent)
    : RealUrlLauncher(parent, AppLog::instance()) {}

RealUrlLauncher::RealUrlLauncher(Gtk::Window* parent, AppLog& log) : parent_(parent), log_(log) {}

std::string linkForLog(std::string_view url) {
  constexpr std::size_t kBodyShown = 80;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Links other than mail are logged whole.
  if (url.rfind("mailto:", 0) != 0) return std::string(url);
  // A mail's body (a support report quotes the log) stays out of the log, or
  // every report would carry the one before it.
  std::size_t body = url.find("?body=");
  if (body == std::string_view::npos) body = url.find("&body=");
  if (body == std::string_view::npos) return std::string(url);
  // Both "?body=" and "&body=" are 6 characters long. With the body starting at 30 and ending at
  // 230, bytes 0 to 109 are kept, then the ellipsis, then whatever follows from 230, such as
  // further fields.
  const std::size_t start = body + 6;
  std::size_t end = url.find('&', start);
  if (end == std::string_view::npos) end = url.size();
  if (end - start <= kBodyShown) return std::string(url);
  return std::string(url.substr(0, start + kBodyShown)) + "…" + std::string(url.substr(end));
}

Task<void> RealUrlLauncher::openUrl(std::string url) {
  std::string failure;
  GError* error = nullptr;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error)) {
    failure = std::string("invalid link: ") + (error ? error->message : url);
  } else if (!gtk_show_uri_on_window(parent_ ? parent_->gobj() : nullptr, url.c_str(),
                                     GDK_CURRENT_TIME, &error)) {
    failure = "no handler for " + url;
  }
  // The message was copied into failure above, so the error can be freed here.
  if (error) g_error_free(error);
  const std::string logged = linkForLog(url);
  if (!failure.empty()) {
    // The failure text may quote the whole link, which would bring the cut mail body back into the
    // log. Only the logged copy is shortened; the exception carries the full text.
    std::string loggedFailure = failure;
    if (auto at = loggedFailure.find(url); at != std::string::npos)
      loggedFailure.replace(at, url.size(), logged);
    log_.add("url", "openUrl " + logged + " FAILED: " + loggedFailure);
    throw UrlLaunchError(failure);
  }
  log_.add("url", "openUrl " + logged);
  co_return;
}

}  // namespace qvr::ui
