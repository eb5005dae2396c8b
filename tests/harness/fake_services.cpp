/*
 * Answers desktop-service requests in UI tests from fields the test has set. Each request is
 * recorded, waits one main-loop turn, and then fails or gets its answer, so failed and cancelled
 * requests are on record too. Dialog answers and the dialog failure text serve one call and are
 * then cleared, while the `fail` flags of the link and window fakes stay as set.
 */
#include "tests/harness/fake_services.h"

#include <unistd.h>

#include <stdexcept>

namespace qvr::uitest {

using namespace qvr::ui;

FakeFileDialogService::FakeFileDialogService() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvr-files-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` is the real path only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory");
  dir_ = pattern;
}

FakeFileDialogService::~FakeFileDialogService() {
  std::error_code ec;
  // With `ec` a failed removal is ignored; an exception leaving the destructor would end the
  // program.
  std::filesystem::remove_all(dir_, ec);
}

Task<std::optional<ChosenFile>> FakeFileDialogService::chooseOpen(
    std::vector<std::string> extensions, std::string title) {
  openRequests.push_back(std::move(extensions));
  titles.push_back(std::move(title));
  co_await yieldToMainLoop();
  // Checked before the answers are taken: a failing call leaves nextOpen and nextOpenPath for the
  // call after it.
  if (!failure.empty()) throw std::runtime_error(std::exchange(failure, {}));
  // With both answers set, this call returns nextOpen and the next one nextOpenPath.
  if (std::optional<OpenedFile> file = std::exchange(nextOpen, std::nullopt)) {
    // A directory per file: the name stays the one the test gave.
    const auto dir = dir_ / std::to_string(++opened_);
    std::filesystem::create_directories(dir);
    writeFileReplacing(dir / file->name, file->content);
    co_return ChosenFile{file->name, (dir / file->name).string()};
  }
  if (std::optional<std::filesystem::path> path = std::exchange(nextOpenPath, std::nullopt))
    co_return ChosenFile{path->filename().string(), path->string()};
  co_return std::nullopt;
}

Task<std::optional<std::string>> FakeFileDialogService::save(std::string content,
                                                             std::string extension,
                                                             std::string suggestedName,
                                                             std::string title) {
  ++saveRequests;
  titles.push_back(std::move(title));
  co_await yieldToMainLoop();
  if (!failure.empty()) throw std::runtime_error(std::exchange(failure, {}));
  std::optional<std::string> name = std::exchange(nextSaveName, std::nullopt);
  // A cancelled dialog adds nothing here, though saveRequests and titles already count it. The
  // entry holds the suggested name, not the one returned.
  if (name) saved.push_back(Saved{extension, suggestedName, std::move(content)});
  co_return name;
}

Task<std::optional<std::string>> FakeFileDialogService::saveText(std::string content,
                                                                 std::string extension,
                                                                 std::string suggestedName,
                                                                 std::string title) {
  co_return co_await save(std::move(content), std::move(extension), std::move(suggestedName),
                          std::move(title));
}

Task<std::optional<std::string>> FakeFileDialogService::saveBytes(std::vector<std::uint8_t> bytes,
                                                                  std::string extension,
                                                                  std::string suggestedName,
                                                                  std::string title) {
  // One char per byte, zeros included: F0 00 F7 becomes a string of length 3.
  co_return co_await save(std::string(bytes.begin(), bytes.end()), std::move(extension),
                          std::move(suggestedName), std::move(title));
}

Task<std::optional<std::string>> FakeFileDialogService::chooseSavePath(
    std::vector<FileTypeFilter> filters, std::string suggestedName, std::string title) {
  titles.push_back(std::move(title));
  std::vector<std::string> extensions;
  // A filter without extensions is left out, so {mid, midi}, {}, {syx} is recorded as {mid, syx}.
  for (const FileTypeFilter& f : filters)
    if (!f.extensions.empty()) extensions.push_back(f.extensions.front());
  savePathRequests.emplace_back(std::move(extensions), std::move(suggestedName));
  co_await yieldToMainLoop();
  if (!failure.empty()) throw std::runtime_error(std::exchange(failure, {}));
  co_return std::exchange(nextSavePath, std::nullopt);
}

Task<void> FakeUrlLauncher::openUrl(std::string url) {
  opened.push_back(url);
  co_await yieldToMainLoop();
  // The URL is already in `opened` at this point, so a test can check it after a failure as well.
  if (fail) throw UrlLaunchError("no handler for " + url);
}

Task<void> FakeWindowService::openKeyboard() {
  ++keyboardRequests;
  co_await yieldToMainLoop();
  if (fail) throw UnsupportedWindowOperationException("openKeyboard");
}

}  // namespace qvr::uitest
