// The services between the panels and the desktop: window operations, file
// choosers for opening and saving, and opening links with the desktop's
// default handler. Panels receive them as constructor inputs (the abstract
// interfaces), so tests can pass other implementations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/async.h"

namespace Gtk {
class Window;
}

namespace qvr::ui {

class AppLog;

// ---- Window operations ----------------------------------------------------

// A window operation this platform cannot perform.
class UnsupportedWindowOperationException : public std::runtime_error {
 public:
  explicit UnsupportedWindowOperationException(std::string operation)
      : std::runtime_error("Window operation not supported: " + operation),
        operation_(std::move(operation)) {}
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
};

class WindowService {
 public:
  virtual ~WindowService() = default;
  // Asks for the keyboard window to be opened.
  virtual Task<void> openKeyboard() = 0;
};

// Every operation fails with UnsupportedWindowOperationException here: the
// keyboard window is a separate process started by the application itself.
class RealWindowService final : public WindowService {
 public:
  Task<void> openKeyboard() override;

 private:
  Task<void> invoke(std::string operation);
};

// ---- File dialogs -------------------------------------------------------------

struct OpenedFile {
  std::string name;  // the last segment of the chosen path
  std::string content;

  bool operator==(const OpenedFile&) const = default;
};

// A file chosen in the open dialog, not read yet.
struct ChosenFile {
  std::string name;  // the last segment of the path
  std::string path;

  bool operator==(const ChosenFile&) const = default;
};

// A file-type filter of the chooser: a label and extensions without the dot.
struct FileTypeFilter {
  std::string label;
  std::vector<std::string> extensions;
};

// Every dialog is titled by what it does (`title`, in the user's language).
class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  // The chosen file, for the caller to read (a large file is read off the
  // main thread, piece by piece); none when the user cancels.
  virtual Task<std::optional<ChosenFile>> chooseOpen(std::vector<std::string> extensions,
                                                     std::string title) = 0;
  // Writes `content` to the chosen file; its name, or none when cancelled.
  virtual Task<std::optional<std::string>> saveText(std::string content, std::string extension,
                                                    std::string suggestedName,
                                                    std::string title) = 0;
  // Writes the bytes unchanged; its name, or none when cancelled.
  virtual Task<std::optional<std::string>> saveBytes(std::vector<std::uint8_t> bytes,
                                                     std::string extension,
                                                     std::string suggestedName,
                                                     std::string title) = 0;
  // The full path of a file to be written by the caller (one of `filters`,
  // the first one shown first), confirmed for overwriting; nothing is
  // written. None when the user cancels.
  virtual Task<std::optional<std::string>> chooseSavePath(std::vector<FileTypeFilter> filters,
                                                          std::string suggestedName,
                                                          std::string title) = 0;
};

// `name` without one ending "." + extension (compared without regard to
// case); otherwise `name` itself.
std::string stripExtension(std::string_view name, std::string_view extension);
// `path` with every ending "." + extension removed (without regard to case),
// then "." + extension appended as given: x.MIDILOG.midilog -> x.midilog.
std::string normalizeSavePath(std::string_view path, std::string_view extension);
// The last segment of a path, split at "/".
std::string lastPathSegment(std::string_view path);
// A glob matching "*.<extension>" in any letter case ("*.[mM][iI]...").
std::string caseInsensitivePattern(std::string_view extension);

// Writes `data` to `path`, replacing an existing file. The data goes to a
// temporary file in the same directory first and replaces the file by a
// rename, so a failed write never leaves a half-written file. Throws
// std::system_error.
void writeFileReplacing(const std::filesystem::path& path, std::string_view data);
// Reads a whole file. Throws std::system_error.
std::string readWholeFile(const std::filesystem::path& path);

// The part of a save after the chooser: normalizes the chosen path, writes the
// data (failures go to the caller), logs "saved <name>" under "file" and
// returns the file's name.
Task<std::string> finishSave(std::string chosenPath, std::string extension, std::string data,
                             AppLog& log);

// The native GTK file chooser (a portal when the desktop offers one).
class RealFileDialogService final : public FileDialogService {
 public:
  explicit RealFileDialogService(Gtk::Window* parent = nullptr);
  RealFileDialogService(Gtk::Window* parent, AppLog& log);

  // The window the choosers are modal for.
  void setParent(Gtk::Window* parent) { parent_ = parent; }

  Task<std::optional<ChosenFile>> chooseOpen(std::vector<std::string> extensions,
                                             std::string title) override;
  Task<std::optional<std::string>> saveText(std::string content, std::string extension,
                                            std::string suggestedName, std::string title) override;
  Task<std::optional<std::string>> saveBytes(std::vector<std::uint8_t> bytes, std::string extension,
                                             std::string suggestedName, std::string title) override;
  Task<std::optional<std::string>> chooseSavePath(std::vector<FileTypeFilter> filters,
                                                  std::string suggestedName,
                                                  std::string title) override;

 private:
  Task<std::optional<std::string>> choose(bool save, FileTypeFilter filter,
                                          std::string suggestedName, std::string title);
  Task<std::optional<std::string>> save(std::string suggestedName, std::string extension,
                                        std::string data, std::string title);

  Gtk::Window* parent_;
  AppLog& log_;
  Lifetime lifetime_;
};

// ---- Links ------------------------------------------------------------------

// Opening a link failed; what() is the text shown to the user.
class UrlLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Opens a web or mail link with the desktop's default handler; completes
  // when the desktop accepted it and fails otherwise.
  virtual Task<void> openUrl(std::string url) = 0;
};

// A link as the log shows it: a mail link's body cut to its first 80
// characters (followed by "…"); any other link unchanged.
std::string linkForLog(std::string_view url);

class RealUrlLauncher final : public UrlLauncher {
 public:
  explicit RealUrlLauncher(Gtk::Window* parent = nullptr);
  RealUrlLauncher(Gtk::Window* parent, AppLog& log);

  void setParent(Gtk::Window* parent) { parent_ = parent; }

  // Logs "openUrl <url>" under "url", or "openUrl <url> FAILED: <error>"
  // before failing with "no handler for <url>" (or the link's parse error).
  Task<void> openUrl(std::string url) override;

 private:
  Gtk::Window* parent_;
  AppLog& log_;
};

}  // namespace qvr::ui
