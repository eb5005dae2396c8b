// Texts of the user interface in eleven languages.
//
// Every text the UI shows comes from the message set of the active language,
// looked up by key: one accessor per key. Keys with arguments are functions;
// integers are inserted in decimal, texts as they are. The texts themselves
// live in app/l10n/po/<code>.po and are compiled into this library at build
// time, so a set can never lack a text at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::ui {

/// A language of the user interface: a bare language code such as "de",
/// without country or script.
struct Locale {
  std::string languageCode;

  friend bool operator==(const Locale&, const Locale&) = default;
};

/// One entry of the language drop-down: code and the language's own name.
struct LanguageOption {
  std::string_view code;
  std::string_view name;
};

/// The eleven languages in drop-down order: en, de, fr, es, it, pt, nl, sv,
/// ja, ko, zh ("English", "Deutsch", …, "简体中文").
std::span<const LanguageOption> languageOptions();

/// The supported locales handed to the toolkit, in the order de, en, es, fr,
/// it, ja, ko, nl, pt, sv, zh. The first one (German) is the fallback for a
/// system that names no supported language (see resolveLocale).
std::span<const Locale> supportedLocales();

/// The locale for one of the eleven codes ("pt", "ja", …), else none. Only
/// bare codes are accepted: "pt_BR" or "PT" give none.
std::optional<Locale> localeFromCode(std::string_view code);

/// The language code with deprecated codes replaced by their current ones
/// ("iw" -> "he", "in" -> "id", …); any other code is returned unchanged.
std::string canonicalLanguageCode(std::string_view code);

/// The system's preferred languages in order, read the way GLib reads them
/// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), for example
/// {"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"}. As gettext does,
/// LANGUAGE is not read while the messages locale (LC_ALL, else LC_MESSAGES,
/// else LANG; none of them set means C) is plain "C" or "POSIX": the list is
/// then that locale alone.
std::vector<std::string> systemPreferredLanguages();

/// Chooses the language to show. `languageSetting` is the `language`
/// preference: when it is one of the eleven codes that language is used.
/// Otherwise (empty or any other code) the first of `systemLanguages` whose
/// language code is supported wins ("de_AT.UTF-8" matches de). Entries of
/// the C and POSIX locales ("C", "C.UTF-8", "POSIX") name no language: a
/// system that names nothing else shows the untranslated texts, English,
/// as gettext does. When the system names only unsupported languages, or
/// names none at all (an empty list), German.
Locale resolveLocale(std::string_view languageSetting,
                     std::span<const std::string> systemLanguages);

/// resolveLocale with the system's preferred languages.
Locale resolveLocale(std::string_view languageSetting);

/// The font family that draws the language's Han characters in their
/// regional forms: "Noto Sans CJK JP" for ja, "Noto Sans CJK KR" for ko,
/// "Noto Sans CJK SC" for zh; empty for the other languages. List it right
/// after the Latin font in the stylesheet: without it Han characters fall
/// back to one region's forms whatever the language.
std::string_view regionalFontFamily(const Locale& locale);

namespace detail {
struct MessageTable;
}

class AppLocalizations;

/// The application's localization delegate, listed first among the
/// toolkit's delegates.
class AppLocalizationsDelegate {
 public:
  /// True when the locale's canonical language code is one of the eleven.
  bool isSupported(const Locale& locale) const;
  /// The message set of that language. A locale that is not supported is a
  /// programming error and throws std::logic_error.
  const AppLocalizations& load(const Locale& locale) const;
  bool shouldReload(const AppLocalizationsDelegate& old) const;
};

/// One language's message set. Obtain one from lookupAppLocalizations, the
/// delegate, or l10n() (app/l10n/l10n.h); the concrete sets below can also be
/// constructed directly. Sets are immutable and cheap to copy.
class AppLocalizations {
 public:
  static const AppLocalizationsDelegate delegate;

  /// The canonical code of the set's language, e.g. "en".
  std::string_view localeName() const;

  // BEGIN MESSAGE ACCESSORS (checked against po/en.po at build time)
  // Navigation rail
  std::string navDevices() const;
  std::string navKeyboard() const;
  std::string navMonitor() const;
  std::string navRouting() const;
  std::string navTiming() const;
  std::string navConnections() const;
  std::string navSender() const;

  // Replacement shown where a view fails to build
  std::string errorBody() const;
  std::string errorTitle() const;

  // Devices panel
  std::string devicesAutoConnect() const;
  std::string devicesAutoInLabel() const;
  std::string devicesAutoInTooltip() const;
  std::string devicesAutoOutLabel() const;
  std::string devicesAutoOutTooltip() const;
  std::string devicesConnect() const;
  std::string devicesConnectFailed(const std::string& error) const;
  std::string devicesConnected() const;
  std::string devicesCreateLoopback() const;
  std::string devicesCreateLoopbackTooltip() const;
  std::string devicesDeleteLoopback() const;
  std::string devicesDisconnect() const;
  std::string devicesDisconnectFailed(const std::string& error) const;
  std::string devicesIdentify() const;
  std::string devicesIdentifyFailed(const std::string& port, const std::string& error) const;
  std::string devicesIdentifyNone() const;
  std::string devicesIdentifyPort() const;
  std::string devicesIdentifyTooltip() const;
  std::string devicesIdentifyWaiting() const;
  std::string devicesInputs() const;
  std::string devicesLinuxDenied() const;
  std::string devicesLinuxMissing() const;
  std::string devicesNoInputs() const;
  std::string devicesNoOutputs() const;
  std::string devicesOff() const;
  std::string devicesOutputs() const;
  std::string devicesRefresh() const;
  std::string devicesRefreshTooltip() const;
  std::string devicesSubtitle() const;
  std::string devicesSummary(std::int64_t connectedInputs, std::int64_t inputs,
                             std::int64_t connectedOutputs, std::int64_t outputs) const;
  std::string devicesVirtual() const;
  std::string devicesTimeline() const;
  std::string devicesTimelineEmpty() const;
  std::string devicesTimelineTime() const;
  std::string devicesTimelineChange() const;
  std::string devicesTimelineAppeared(const std::string& name, const std::string& id) const;
  std::string devicesTimelineGone(const std::string& name, const std::string& id) const;
  // `old`: the port's number before it went away.
  std::string devicesTimelineReturned(const std::string& name, const std::string& id,
                                      const std::string& old) const;

  // Monitor panel
  std::string monitorTapOf(const std::string& source, const std::string& target) const;
  std::string monitorActiveNotes(std::int64_t count) const;
  std::string monitorChannels() const;
  std::string monitorChannelsTooltip() const;
  std::string monitorChannelTooltip(std::int64_t channel) const;
  std::string monitorClear() const;
  std::string monitorClearTooltip() const;
  std::string monitorCloseDetail() const;
  std::string monitorCloseFile() const;
  std::string monitorCloseFileTooltip() const;
  std::string monitorColChannel() const;
  std::string monitorColDestination() const;
  std::string monitorColDetails() const;
  std::string monitorColHex() const;
  std::string monitorColSource() const;
  std::string monitorColTime() const;
  std::string monitorColType() const;
  std::string monitorCopied() const;
  std::string monitorCopy() const;
  std::string monitorCopyHex() const;
  std::string monitorEvents() const;
  std::string monitorEventsTooltip() const;
  std::string monitorFilter() const;
  std::string monitorFilterAll() const;
  std::string monitorFilterBy(const std::string& name) const;
  std::string monitorFiltersActive(std::int64_t count) const;
  std::string monitorFreeze() const;
  std::string monitorFreezeTooltip() const;
  std::string monitorHexTooltip() const;
  std::string monitorLive() const;
  std::string monitorParameters() const;
  std::string monitorParametersReset() const;
  std::string monitorParametersResetTooltip() const;
  std::string monitorParameterHistory() const;
  std::string monitorLiveToggle() const;
  std::string monitorMissed(std::int64_t count) const;
  std::string monitorNoActiveNotes() const;
  std::string monitorNoData() const;
  std::string monitorNoEvents() const;
  std::string monitorNoEventsFiltered(std::int64_t total) const;
  std::string monitorNothingToSave() const;
  std::string monitorFileTooLarge(const std::string& file, const std::string& size,
                                  const std::string& limit) const;
  std::string monitorOpenCancel() const;
  std::string monitorOpenFailed(const std::string& error) const;
  std::string monitorOpening(const std::string& file) const;
  std::string monitorOpenTooltip() const;
  // File dialog titles
  std::string dialogExportSmf() const;
  std::string dialogOpenCapture() const;
  std::string dialogSaveCapture() const;
  std::string dialogSaveSysex() const;
  std::string monitorPanic() const;
  std::string monitorPanicSent(std::int64_t count) const;
  std::string monitorPanicTooltip() const;
  std::string monitorRecord() const;
  std::string monitorRecordFailed(const std::string& error) const;
  std::string monitorRecordJsonl() const;
  std::string monitorRecordStopped(std::int64_t count, const std::string& file) const;
  std::string monitorRecordStopTooltip() const;
  std::string monitorRecordTooltip() const;
  std::string monitorRecording(const std::string& file, const std::string& size,
                               std::int64_t count) const;
  std::string monitorResetFilters() const;
  std::string monitorResumeTooltip() const;
  std::string monitorSaveCsv() const;
  std::string monitorSaveMid() const;
  std::string monitorSaved(const std::string& file) const;
  std::string monitorSaveFailed(const std::string& error) const;
  std::string monitorSaveLog() const;
  std::string monitorSaveSysex() const;
  std::string monitorSaveTooltip() const;
  std::string monitorSearchHint() const;
  std::string monitorStats(std::int64_t received, std::int64_t dropped, std::int64_t notes) const;
  std::string monitorStatsFiltered(std::int64_t shown, std::int64_t total) const;
  std::string monitorSubtitle() const;
  std::string monitorToggleFilters() const;
  std::string monitorTypeNote() const;
  std::string monitorTypePitch() const;
  std::string monitorUnfreeze() const;
  std::string monitorViewingFile(const std::string& file, std::int64_t count) const;
  std::string monitorWaiting() const;

  // Keyboard panel
  std::string keyboardChooseOutput() const;
  std::string keyboardClose() const;
  std::string keyboardCloseTargetTooltip() const;
  std::string keyboardComputerOff() const;
  std::string keyboardComputerOn() const;
  std::string keyboardMidiTarget() const;
  std::string keyboardNoOutputs() const;
  std::string keyboardNoTarget() const;
  std::string keyboardOctaveHint() const;
  /// {octave} is the signed shift as the caller shows it, e.g. "+1" or "-2".
  std::string keyboardOctaveShift(const std::string& octave) const;
  std::string keyboardRefreshConnected() const;
  std::string keyboardRefreshOutputs() const;
  std::string keyboardSendTo() const;
  std::string keyboardSendFailed(const std::string& error) const;
  std::string keyboardWindowTitle() const;

  // Sender panel
  std::string senderCcTooltip() const;
  std::string senderChannel() const;
  std::string senderChannelTooltip() const;
  std::string senderChooseOutput() const;
  std::string senderController() const;
  std::string senderMidiSourceError(const std::string& error) const;
  std::string senderNote() const;
  std::string senderPitchCenterTooltip() const;
  std::string senderPitchTooltip() const;
  std::string senderProgram() const;
  std::string senderProgramTooltip() const;
  std::string senderPublish() const;
  std::string senderPublishActive() const;
  std::string senderSend() const;
  std::string senderSendCcTooltip() const;
  std::string senderSendFailed(const std::string& error) const;
  std::string senderSendNoteTooltip() const;
  std::string senderSendPitchTooltip() const;
  std::string senderSendProgramTooltip() const;
  std::string senderSendSysexTooltip() const;
  /// Always ends with ":" or "："; the Sender strips it before showing the text.
  std::string senderSendTo() const;
  std::string senderSource() const;
  std::string senderSubtitle() const;
  std::string senderSysexFrame() const;
  std::string senderSysexHelp() const;
  std::string senderSysexInvalid(const std::string& token) const;
  std::string senderValue() const;
  std::string senderVelocity() const;

  // Routing panel
  std::string routingActive() const;
  std::string routingAdd() const;
  std::string routingAddTooltip() const;
  /// Plural: one form for 0, one for 1 and one for every other count.
  std::string routingCount(std::int64_t count) const;
  std::string routingDeleteTooltip() const;
  std::string routingDuplicate(const std::string& source, const std::string& target) const;
  std::string routingEmpty() const;
  std::string routingForgetTooltip() const;
  std::string routingHelp() const;
  std::string routingInputOff() const;
  std::string routingLoopError(const std::string& source, const std::string& target) const;
  std::string routingNew() const;
  std::string routingSource() const;
  std::string routingSourceTooltip() const;
  std::string routingSubtitle() const;
  std::string routingTarget() const;
  std::string routingTargetTooltip() const;
  std::string routingToggleTooltip() const;
  std::string routingTransposeLabel() const;
  std::string routingTransposeTooltip() const;
  // `semitones`: the signed number, "+12", "−5", "0".
  std::string routingSemitones(const std::string& semitones) const;
  std::string routingChannelsLabel() const;
  std::string routingChannelsTooltip() const;
  std::string routingChannelsAll() const;
  // `channels`: the 1-based numbers, "1, 10".
  std::string routingChannelsSome(const std::string& channels) const;
  std::string routingChannelsEvery() const;
  std::string routingRouteTranspose(const std::string& route) const;
  std::string routingRouteChannels(const std::string& route) const;
  std::string routingWaiting(const std::string& port) const;
  std::string routingWaitingLoopback(const std::string& port) const;
  std::string routingRecreateLoopback() const;
  std::string routingRecreateLoopbackTooltip() const;

  // Timing panel
  std::string timingSubtitle() const;
  std::string timingNoClock() const;
  std::string timingPort() const;
  std::string timingPortTooltip() const;
  std::string timingNominal() const;
  std::string timingNominalTooltip() const;
  std::string timingNominalInvalid() const;
  std::string timingReset() const;
  std::string timingResetTooltip() const;
  std::string timingTempo() const;
  std::string timingLastBeat() const;
  std::string timingJitterSigma() const;
  std::string timingJitterP99() const;
  std::string timingJitterPeak() const;
  std::string timingDrift() const;
  std::string timingDropouts() const;
  std::string timingBursts() const;
  std::string timingTransport() const;
  std::string timingPlaying() const;
  std::string timingStopped() const;
  std::string timingSongPosition() const;
  std::string timingPaused() const;
  std::string timingIntervals() const;
  std::string timingHistogram() const;
  std::string timingChartSummary(const std::string& count, const std::string& low, const std::string& high, const std::string& last) const;
  std::string timingBin(const std::string& low, const std::string& high, const std::string& count) const;
  std::string timingClock() const;
  std::string timingClockOutput() const;
  std::string timingClockOutputTooltip() const;
  std::string timingClockTempo() const;
  std::string timingClockTempoTooltip() const;
  std::string timingClockStart() const;
  std::string timingClockStartTooltip() const;
  std::string timingClockStop() const;
  std::string timingClockStopTooltip() const;
  std::string timingClockContinue() const;
  std::string timingClockContinueTooltip() const;
  std::string timingClockRunning(const std::string& port, const std::string& bpm) const;
  std::string timingClockIdle() const;
  std::string timingClockNoOutput() const;
  std::string timingClockFailed(const std::string& error) const;
  std::string timingClockGone(const std::string& port) const;
  std::string timingLatency() const;
  std::string timingLatencyOutput() const;
  std::string timingLatencyInput() const;
  std::string timingLatencyCount() const;
  std::string timingLatencyWarmup() const;
  std::string timingLatencySpacing() const;
  std::string timingLatencyThreshold() const;
  std::string timingLatencyRandom() const;
  std::string timingLatencyNotes() const;
  std::string timingLatencyDin() const;
  std::string timingLatencyStart() const;
  std::string timingLatencyExport() const;
  std::string timingLatencyExportTitle() const;
  std::string timingLatencyProgress(const std::string& sent, const std::string& count) const;
  std::string timingLatencyIdle() const;
  std::string timingLatencyNoLoop() const;
  std::string timingLatencyRunning() const;
  std::string timingLatencyFinished() const;
  std::string timingLatencyStopped() const;
  std::string timingLatencyCounts(const std::string& n, const std::string& lost, const std::string& reordered) const;
  std::string timingLatencyFigures(const std::string& min, const std::string& mean, const std::string& median, const std::string& p95, const std::string& p99, const std::string& max, const std::string& sd) const;
  std::string timingLatencyPassed(const std::string& p99, const std::string& threshold) const;
  std::string timingLatencyFailed(const std::string& p99, const std::string& threshold, const std::string& lost) const;
  std::string timingLatencyDinFloor(const std::string& floor, const std::string& bytes) const;
  std::string timingLatencyPrevious(const std::string& summary) const;
  std::string timingLatencyRunFailed(const std::string& error) const;
  std::string timingLatencyHistogram() const;
  std::string timingLatencyOutside(const std::string& under, const std::string& over) const;
  std::string timingLatencySaved(const std::string& file) const;

  // Connections panel
  std::string connectionsTitle() const;
  std::string connectionsSubtitle() const;
  std::string connectionsFlags() const;
  std::string connectionsPorts() const;
  std::string connectionsLinks() const;
  std::string connectionsNoLinks() const;
  std::string connectionsNew() const;
  std::string connectionsFrom() const;
  std::string connectionsTo() const;
  std::string connectionsExclusiveOption() const;
  std::string connectionsExclusiveTooltip() const;
  std::string connectionsTimestampsOption() const;
  std::string connectionsTimestampsTooltip() const;
  std::string connectionsConnect() const;
  std::string connectionsConnectTooltip() const;
  std::string connectionsTapNote() const;
  std::string connectionsPair(const std::string& from, const std::string& to) const;
  std::string connectionsConnected(const std::string& pair) const;
  std::string connectionsDisconnected(const std::string& pair) const;
  std::string connectionsTapStarted(const std::string& pair) const;
  std::string connectionsTapEnded(const std::string& pair) const;
  std::string connectionsFailed(const std::string& error) const;
  std::string connectionsTapFailed(const std::string& error) const;
  std::string connectionsLoadFailed(const std::string& error) const;
  std::string connectionsCapRead() const;
  std::string connectionsCapWrite() const;
  std::string connectionsCapSubsRead() const;
  std::string connectionsCapSubsWrite() const;
  std::string connectionsCapDuplex() const;
  std::string connectionsCapNoExport() const;
  std::string connectionsHidden() const;
  std::string connectionsTypeHardware() const;
  std::string connectionsTypeSoftware() const;
  std::string connectionsTypeSynth() const;
  std::string connectionsTypeApplication() const;
  std::string connectionsExclusive() const;
  std::string connectionsTimestamps(const std::string& kind, const std::string& queue) const;
  std::string connectionsRealTime() const;
  std::string connectionsTicks() const;
  std::string connectionsTapped() const;
  std::string connectionsTap() const;
  std::string connectionsTapTooltip() const;
  std::string connectionsUntap() const;
  std::string connectionsUntapTooltip() const;
  std::string connectionsDisconnect() const;
  std::string connectionsDisconnectTooltip() const;
  std::string connectionsFlagDuplicate(const std::string& name, const std::string& ports) const;
  std::string connectionsFlagHidden(const std::string& name, const std::string& port, const std::string& ports) const;
  std::string connectionsFlagBridge(const std::string& name, const std::string& ports) const;
  std::string connectionsFlagRenumbered(const std::string& name, const std::string& before, const std::string& now) const;
  std::string connectionsKernel() const;
  std::string connectionsUser() const;
  std::string connectionsOwn() const;
  std::string connectionsCard(const std::string& card) const;
  std::string connectionsPid(const std::string& pid) const;
  std::string connectionsClient(const std::string& number, const std::string& name, const std::string& kind) const;
  std::string connectionsPortA11y(const std::string& id, const std::string& name, const std::string& details) const;
  std::string connectionsViewList() const;
  std::string connectionsViewGraph() const;
  std::string connectionsViewTooltip() const;
  std::string connectionsGraphSummary(const std::string& clients, const std::string& ports, const std::string& links) const;
  std::string connectionsGraphSenders() const;
  std::string connectionsGraphReceivers() const;
  std::string connectionsFlagged() const;
  std::string connectionsSelected(const std::string& pair) const;
  std::string connectionsSelectHint() const;

  // Preferences dialog
  std::string prefsZeroVelocityOff() const;
  std::string prefsZeroVelocityOffTooltip() const;
  std::string prefsCloseTooltip() const;
  std::string prefsColorCode() const;
  std::string prefsColorCodeTooltip() const;
  std::string prefsCompact() const;
  std::string prefsCompactTooltip() const;
  std::string prefsGroupColumns() const;
  std::string prefsGroupLook() const;
  std::string prefsGroupMidi() const;
  std::string prefsHex() const;
  std::string prefsHexTooltip() const;
  std::string prefsLanguage() const;
  std::string prefsLanguageSystem() const;
  std::string prefsLanguageTooltip() const;
  std::string prefsMiddleC() const;
  std::string prefsMiddleCHelp() const;
  std::string prefsOk() const;
  std::string prefsProgramNumbers() const;
  std::string prefsSeq() const;
  std::string prefsSeqTooltip() const;
  std::string prefsShowTime() const;
  std::string prefsShowTimeTooltip() const;
  std::string prefsTimeMicros() const;
  std::string prefsTimeMicrosTooltip() const;
  std::string prefsTabAbout() const;
  std::string prefsTabGeneral() const;
  std::string prefsTabMonitor() const;
  std::string prefsTabSupport() const;
  std::string prefsTextSize() const;
  std::string prefsTextSizeTooltip() const;
  std::string prefsTheme() const;
  std::string prefsThemeDark() const;
  std::string prefsThemeLight() const;
  std::string prefsThemeSystem() const;
  std::string prefsThemeTooltip() const;
  std::string prefsTitle() const;
  std::string prefsUiMode() const;
  std::string prefsUiModeAdvanced() const;
  std::string prefsUiModeAdvancedHint() const;
  std::string prefsUiModeSimple() const;
  std::string prefsUiModeSimpleHint() const;
  std::string prefsUiModeTooltip() const;
  std::string prefsUiScale() const;
  std::string prefsUiScaleTooltip() const;

  // Preferences: Support tab
  std::string supportContactUnavailable(const std::string& error) const;
  std::string supportHelp() const;
  std::string supportHelpOpened() const;
  std::string supportHelpTooltip() const;
  std::string supportIntro() const;
  std::string supportLogExtended() const;
  std::string supportLogExtendedHint() const;
  std::string supportLogLevel() const;
  std::string supportLogLevelSet(const std::string& level) const;
  std::string supportLogLevelTooltip() const;
  std::string supportLogOff() const;
  std::string supportLogOffHint() const;
  std::string supportLogOn() const;
  std::string supportLogOnHint() const;
  std::string supportReport() const;
  std::string supportReportFailed(const std::string& error) const;
  std::string supportReportOpened() const;
  std::string supportReportTooltip() const;
  std::string supportTitle() const;

  // Preferences: About tab
  std::string aboutLicense() const;
  std::string aboutLicenseNote() const;
  std::string aboutLinkFailed(const std::string& error) const;
  std::string aboutOpenSource() const;
  std::string aboutPrivacy() const;
  std::string aboutTagline() const;
  std::string aboutVersion(const std::string& version) const;
  /// The maker's web address (build setting QVR_MAKER_WEB_ADDRESS), the same in every language.
  std::string aboutWebsite() const;

  // Promotion card
  std::string promoAppStore() const;
  std::string promoAppStoreTooltip() const;
  std::string promoBody() const;
  std::string promoHeadline() const;
  std::string promoRailLabel() const;
  std::string promoRailTooltip() const;
  std::string promoTitle() const;
  std::string promoWebsite() const;
  /// Names the promoted product's web address (build setting QVR_PROMO_WEB_ADDRESS).
  std::string promoWebsiteTooltip() const;
  // END MESSAGE ACCESSORS

 protected:
  explicit AppLocalizations(const detail::MessageTable& table) : _table(&table) {}

 private:
  friend struct detail::MessageTable;
  const detail::MessageTable* _table;
};

class AppLocalizationsDe final : public AppLocalizations {
 public:
  AppLocalizationsDe();
};
class AppLocalizationsEn final : public AppLocalizations {
 public:
  AppLocalizationsEn();
};
class AppLocalizationsEs final : public AppLocalizations {
 public:
  AppLocalizationsEs();
};
class AppLocalizationsFr final : public AppLocalizations {
 public:
  AppLocalizationsFr();
};
class AppLocalizationsIt final : public AppLocalizations {
 public:
  AppLocalizationsIt();
};
class AppLocalizationsJa final : public AppLocalizations {
 public:
  AppLocalizationsJa();
};
class AppLocalizationsKo final : public AppLocalizations {
 public:
  AppLocalizationsKo();
};
class AppLocalizationsNl final : public AppLocalizations {
 public:
  AppLocalizationsNl();
};
class AppLocalizationsPt final : public AppLocalizations {
 public:
  AppLocalizationsPt();
};
class AppLocalizationsSv final : public AppLocalizations {
 public:
  AppLocalizationsSv();
};
class AppLocalizationsZh final : public AppLocalizations {
 public:
  AppLocalizationsZh();
};

/// The message set whose language code equals the locale's canonical
/// language code; throws std::logic_error for any other code.
const AppLocalizations& lookupAppLocalizations(const Locale& locale);

}  // namespace qvr::ui
