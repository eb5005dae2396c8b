// Desktop services for tests: file dialogs that answer what the test set,
// links that are only recorded, and a window service that records the
// keyboard-window requests. Each records what it was asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/desktop_services.h"

namespace qvr::uitest {

class FakeFileDialogService : public ui::FileDialogService {
 public:
  struct Saved {
    std::string extension;
    std::string suggestedName;
    std::string content;  // text, or the bytes as they are
  };
  // The file the next open dialog returns; none: the user cancels. Its
  // content is written to a file of the fake's own, whose path the dialog
  // returns (the caller reads it as it reads a chosen file).
  std::optional<ui::OpenedFile> nextOpen;
  // Or a file on disk (taken when nextOpen is none).
  std::optional<std::filesystem::path> nextOpenPath;
  // The name the next save dialog returns; none: the user cancels. Saved
  // content is kept in `saved` (with the name or not).
  std::optional<std::string> nextSaveName;
  // Non-empty: the next save or open fails with this text.
  std::string failure;

  // The path the next chooseSavePath returns; none: the user cancels.
  std::optional<std::string> nextSavePath;
  // The filters' first extensions and the suggested name of each request.
  std::vector<std::pair<std::vector<std::string>, std::string>> savePathRequests;

  std::vector<Saved> saved;
  std::vector<std::vector<std::string>> openRequests;  // extensions asked for
  int saveRequests = 0;
  std::vector<std::string> titles;  // of every dialog, in order

  FakeFileDialogService();
  ~FakeFileDialogService() override;

  ui::Task<std::optional<ui::ChosenFile>> chooseOpen(std::vector<std::string> extensions,
                                                     std::string title) override;
  ui::Task<std::optional<std::string>> saveText(std::string content, std::string extension,
                                                std::string suggestedName,
                                                std::string title) override;
  ui::Task<std::optional<std::string>> saveBytes(std::vector<std::uint8_t> bytes,
                                                 std::string extension, std::string suggestedName,
                                                 std::string title) override;
  ui::Task<std::optional<std::string>> chooseSavePath(std::vector<ui::FileTypeFilter> filters,
                                                      std::string suggestedName,
                                                      std::string title) override;

 private:
  ui::Task<std::optional<std::string>> save(std::string content, std::string extension,
                                            std::string suggestedName, std::string title);
  std::filesystem::path dir_;
  int opened_ = 0;
};

class FakeUrlLauncher : public ui::UrlLauncher {
 public:
  std::vector<std::string> opened;
  bool fail = false;  // fail with "no handler for <url>"
  ui::Task<void> openUrl(std::string url) override;
};

class FakeWindowService : public ui::WindowService {
 public:
  int keyboardRequests = 0;
  bool fail = true;  // as on this platform: the operation is not supported
  ui::Task<void> openKeyboard() override;
};

}  // namespace qvr::uitest
