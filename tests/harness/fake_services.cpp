#include "tests/harness/fake_services.h"

#include <stdexcept>

namespace qvr::uitest {

using namespace qvr::ui;

Task<std::optional<OpenedFile>> FakeFileDialogService::openText(
    std::vector<std::string> extensions) {
  openRequests.push_back(std::move(extensions));
  co_await yieldToMainLoop();
  if (!failure.empty()) throw std::runtime_error(std::exchange(failure, {}));
  co_return std::exchange(nextOpen, std::nullopt);
}

Task<std::optional<std::string>> FakeFileDialogService::save(std::string content,
                                                             std::string extension,
                                                             std::string suggestedName) {
  ++saveRequests;
  co_await yieldToMainLoop();
  if (!failure.empty()) throw std::runtime_error(std::exchange(failure, {}));
  std::optional<std::string> name = std::exchange(nextSaveName, std::nullopt);
  if (name) saved.push_back(Saved{extension, suggestedName, std::move(content)});
  co_return name;
}

Task<std::optional<std::string>> FakeFileDialogService::saveText(std::string content,
                                                                 std::string extension,
                                                                 std::string suggestedName) {
  co_return co_await save(std::move(content), std::move(extension), std::move(suggestedName));
}

Task<std::optional<std::string>> FakeFileDialogService::saveBytes(std::vector<std::uint8_t> bytes,
                                                                  std::string extension,
                                                                  std::string suggestedName) {
  co_return co_await save(std::string(bytes.begin(), bytes.end()), std::move(extension),
                          std::move(suggestedName));
}

Task<std::optional<std::string>> FakeFileDialogService::chooseSavePath(
    std::vector<FileTypeFilter> filters, std::string suggestedName) {
  std::vector<std::string> extensions;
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
  if (fail) throw UrlLaunchError("no handler for " + url);
}

Task<void> FakeWindowService::openKeyboard() {
  ++keyboardRequests;
  co_await yieldToMainLoop();
  if (fail) throw UnsupportedWindowOperationException("openKeyboard");
}

}  // namespace qvr::uitest
