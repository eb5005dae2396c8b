// The columns of the Monitor's list: their order, widths, the optional
// columns that fit a given width, and the measures the header and the rows
// share. All lengths are logical pixels.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/core/preferences.h"

namespace qvr::ui {

// Drawn in this order; time, seq, source, dest and hex are optional.
enum class MonitorColumn : std::uint8_t { time, seq, channel, kind, source, dest, details, hex };

inline constexpr std::array<MonitorColumn, 8> kMonitorColumns = {
    MonitorColumn::time, MonitorColumn::seq,  MonitorColumn::channel, MonitorColumn::kind,
    MonitorColumn::source, MonitorColumn::dest, MonitorColumn::details, MonitorColumn::hex};

// "time", "seq", "channel", "kind", "source", "dest", "details", "hex".
std::string_view columnName(MonitorColumn column);

inline constexpr double kMinColumnWidth = 50;
inline constexpr double kMaxColumnWidth = 400;
inline constexpr double kHandleWidth = 6;     // the drag handle between columns
inline constexpr double kDetailsRoom = 160;   // kept for the details column
inline constexpr double kRowPadLeft = 12;
inline constexpr double kRowPadRight = 8;

// Widths of the resizable columns; channel and details have none (the
// channel's follows the text size, details takes the rest).
// The width the Time column takes when it shows microseconds.
inline constexpr double kTimeMicrosWidth = 116;

class ColumnWidths {
 public:
  ColumnWidths() = default;
  // The width of a column; 100 for a column that keeps none.
  double get(MonitorColumn column) const;
  // Sets a resizable column's width, clamped to 50…400. Returns whether it
  // changed.
  bool set(MonitorColumn column, double width);
  static bool resizable(MonitorColumn column);

 private:
  static int slot(MonitorColumn column);
  // time, seq, kind, source, dest, hex
  std::array<double, 6> widths_ = {92, 44, 128, 130, 130, 150};
};

// A set of columns.
class ColumnSet {
 public:
  ColumnSet() = default;
  bool has(MonitorColumn c) const { return (bits_ >> static_cast<int>(c)) & 1u; }
  void add(MonitorColumn c) { bits_ |= 1u << static_cast<int>(c); }
  bool operator==(const ColumnSet&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

// The text-size factor of the list: fontSize clamped to 0.8…2.0.
double monitorTextScale(double fontSize);
// Width of the channel column: s × 22 + 16.
double channelColumnWidth(double fontSize);

// The optional columns shown at a panel width: after the channel, kind and
// details columns, each candidate in the order source, hex, time, dest, seq
// that its preference allows is shown when it still fits.
ColumnSet visibleColumns(double panelWidth, const MonitorPrefs& prefs,
                         const ColumnWidths& widths);

}  // namespace qvr::ui
