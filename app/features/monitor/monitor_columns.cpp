/*
 * Stores the user-adjustable widths and picks the optional columns for a panel width. ColumnWidths
 * reaches its array through slot(), and visibleColumns adds those widths to the fixed parts of a
 * row until the panel is used up.
 */
#include "app/features/monitor/monitor_columns.h"

#include <algorithm>
#include <cmath>

namespace qvr::ui {

std::string_view columnName(MonitorColumn column) {
  switch (column) {
    case MonitorColumn::time:
      return "time";
    case MonitorColumn::seq:
      return "seq";
    case MonitorColumn::channel:
      return "channel";
    case MonitorColumn::kind:
      return "kind";
    case MonitorColumn::source:
      return "source";
    case MonitorColumn::dest:
      return "dest";
    case MonitorColumn::details:
      return "details";
    case MonitorColumn::hex:
      return "hex";
  }
  return "";
}

// Index into widths_, whose initial values follow this order. It differs from the enum's, where
// channel and details also count; those two give -1.
int ColumnWidths::slot(MonitorColumn column) {
  switch (column) {
    case MonitorColumn::time:
      return 0;
    case MonitorColumn::seq:
      return 1;
    case MonitorColumn::kind:
      return 2;
    case MonitorColumn::source:
      return 3;
    case MonitorColumn::dest:
      return 4;
    case MonitorColumn::hex:
      return 5;
    default:
      return -1;
  }
}

bool ColumnWidths::resizable(MonitorColumn column) {
  return slot(column) >= 0;
}

double ColumnWidths::get(MonitorColumn column) const {
  const int i = slot(column);
  return i < 0 ? 100.0 : widths_[static_cast<std::size_t>(i)];
}

bool ColumnWidths::set(MonitorColumn column, double width) {
  const int i = slot(column);
  // NaN would pass through std::clamp and then compare unequal each time, so it is refused here.
  if (i < 0 || std::isnan(width)) return false;
  const double clamped = std::clamp(width, kMinColumnWidth, kMaxColumnWidth);
  double& slotWidth = widths_[static_cast<std::size_t>(i)];
  // Compared after clamping: with 50 stored, setting 30 reports no change.
  if (slotWidth == clamped) return false;
  slotWidth = clamped;
  return true;
}

double monitorTextScale(double fontSize) {
  if (std::isnan(fontSize)) return 1.0;
  return std::clamp(fontSize, 0.8, 2.0);
}

double channelColumnWidth(double fontSize) {
  return monitorTextScale(fontSize) * 22 + 16;
}

ColumnSet visibleColumns(double panelWidth, const MonitorPrefs& prefs,
                         const ColumnWidths& widths) {
  // The part of a row that is always there; with default widths and font size 1.0 it comes to 358.
  double used = channelColumnWidth(prefs.fontSize) + kRowPadLeft + kRowPadRight + kHandleWidth +
                widths.get(MonitorColumn::kind) + kHandleWidth + kDetailsRoom;
  ColumnSet shown;
  // The order is priority, not drawing order. A column too wide is skipped and later ones still
  // get a try: from 358 at panel width 600, source fits (494), hex does not (650), time does
  // (592), dest and seq do not.
  for (MonitorColumn c : {MonitorColumn::source, MonitorColumn::hex, MonitorColumn::time,
                          MonitorColumn::dest, MonitorColumn::seq}) {
    if (c == MonitorColumn::time && !prefs.showTime) continue;
    if (c == MonitorColumn::seq && !prefs.showSeq) continue;
    if (c == MonitorColumn::hex && !prefs.showHex) continue;
    const double w = widths.get(c) + kHandleWidth;
    if (used + w <= panelWidth) {
      shown.add(c);
      used += w;
    }
  }
  return shown;
}

}  // namespace qvr::ui
