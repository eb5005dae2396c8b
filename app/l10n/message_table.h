// Internal layout of the compiled message sets, shared by the generated
// tables, the accessors and the tests. Not for use by panels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/l10n/app_localizations.h"

namespace qvr::ui::detail {

/// Text of one key in one language. `one` and `zero` are set only for
/// plural keys; `other` is then the form for every other number.
struct MessageText {
  std::string_view other;
  std::string_view one;
  std::string_view zero;
};

/// One message key with its argument names in accessor order.
struct MessageKey {
  std::string_view key;
  bool plural;
  std::span<const std::string_view> args;
};

/// A value to insert for the placeholder {name}.
struct MessageArg {
  std::string_view name;
  std::string value;
};

extern const std::size_t kMessageCount;
extern const MessageKey kMessageKeys[];

struct MessageTable {
  std::string_view localeName;
  std::span<const MessageText> texts;

  static const MessageTable& of(const AppLocalizations& set) { return *set._table; }
  /// The text of key `index` without arguments.
  static std::string text(const AppLocalizations& set, std::size_t index);
  /// The text of key `index` with its placeholders replaced; `pluralCount`
  /// selects the zero, one or other form of a plural key.
  static std::string format(const AppLocalizations& set, std::size_t index,
                            std::optional<std::int64_t> pluralCount,
                            std::initializer_list<MessageArg> args);
};

extern const MessageTable kTable_de;
extern const MessageTable kTable_en;
extern const MessageTable kTable_es;
extern const MessageTable kTable_fr;
extern const MessageTable kTable_it;
extern const MessageTable kTable_ja;
extern const MessageTable kTable_ko;
extern const MessageTable kTable_nl;
extern const MessageTable kTable_pt;
extern const MessageTable kTable_sv;
extern const MessageTable kTable_zh;

/// The message keys in table order.
inline std::span<const MessageKey> messageKeys() {
  return {kMessageKeys, kMessageCount};
}

}  // namespace qvr::ui::detail
