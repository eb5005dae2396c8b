// The Timing panel: MIDI clock analysis per input port. It reads the events
// the engine recorded (each with its own kernel time) into a ClockAnalyser
// and shows the chosen port's tempo, jitter, drift, dropouts and bursts,
// transport and song position, a strip chart of the last tick intervals and
// a histogram of them. Its clock generator sends Timing Clock to a chosen
// output (the engine schedules the ticks on a sequencer queue).
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/core/midi_dto.h"
#include "app/features/panel_host.h"
#include "app/features/timing/clock_analysis.h"
#include "app/features/timing/interval_chart.h"
#include "app/features/timing/latency_analysis.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/panel_header.h"

namespace qvr::ui {

class AppLocalizations;
class MIDIClient;

// What the panel keeps beyond its own life (a switch to simple mode
// destroys it): the analysis, how far the events were read, the chosen port
// and the typed nominal tempo.
struct TimingMemory {
  ClockAnalyser analyser;
  std::int64_t since = 0;
  std::string port;
  std::string nominalText;
  // The clock generator: the chosen output, the tempo set, and whether the
  // engine is sending the clock (it goes on while the panel is away).
  std::string clockOutput;
  double clockBpm = 120.0;
  bool clockRunning = false;
  std::string clockError;
  std::string clockGone;  // the output whose going away stopped the clock
  // Round-trip latency: the settings, the run in the engine as last read
  // (arrivals by probe id), and the run before it for comparison.
  struct Latency {
    std::string output;
    std::string input;
    int count = 1000;
    int warmup = 10;
    double spacingMs = 10.0;
    bool random = false;
    bool notes = false;
    bool din = false;
    double thresholdMs = 6.0;
    bool running = false;
    bool runNotes = false;  // the probes of the run shown
    LatencyState state = LatencyState::idle;
    int sent = 0;
    int judged = 0;
    int taken = 0;  // arrivals read so far
    std::vector<std::optional<LatencyArrivalInfo>> byId;
    std::vector<LatencyProbe> previous;  // empty: no earlier run
    std::string error;
    std::string saved;
  } latency;
};

// The probes of a run as the result counts them: ids 0 .. judged-1, the ones
// that never came back lost; while it runs, the ones back so far.
std::vector<LatencyProbe> latencyProbes(const TimingMemory::Latency& run);

// Where the panel learns of new events: it reads every event after the last
// one read, in batches, until a batch comes back short, and hands them over
// (an empty list after a read that found none). While the panel is on
// screen a read starts when the engine says events arrived; while it is
// not, nothing runs. This is the one place that decides when to read.
class TimingFeed {
 public:
  // A clock counts as stopped once its last tick is a second old; the panel
  // looks again this long after the newest events, if nothing else came.
  static constexpr std::chrono::milliseconds kPauseCheck{1100};
  // A read stops after this many full batches and goes on at the next notice.
  static constexpr int kMaxRounds = 200;

  TimingFeed(MIDIClient& client, std::int64_t& since,
             std::function<void(const std::vector<RecordedEvent>&)> sink);
  ~TimingFeed();
  // While active, the feed reads when the engine says events arrived.
  void setActive(bool active);
  bool active() const { return notices_.connected(); }
  // One read; a read asked for while another runs follows it.
  Task<void> read();

 private:
  MIDIClient& client_;
  std::int64_t& since_;
  std::function<void(const std::vector<RecordedEvent>&)> sink_;
  bool reading_ = false;
  bool again_ = false;
  bool failing_ = false;
  sigc::connection notices_;
  // Armed only after events came: the one look at a clock that went quiet.
  sigc::connection pauseCheck_;
  Lifetime lifetime_;
};

class TimingPanel : public Gtk::Box {
 public:
  explicit TimingPanel(const PanelContext& context);
  ~TimingPanel() override;

  TimingFeed& feed() { return *feed_; }
  // The shown port's figures as last drawn (none while no port sent clock).
  const std::optional<ClockReport>& shown() const { return shown_; }
  // The latency run as last read from the engine.
  const TimingMemory::Latency& latency() const { return memory_->latency; }
  // Draws the figures again (after new events, a choice or a pause).
  void refresh();

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  enum class ClockCommand { start, resume, stop, tempo };
  // Runs one generator command; commands that come while one runs wait
  // (a tempo change only sends the newest tempo).
  Task<void> clockCommand(ClockCommand command);
  Task<void> loadOutputs();
  void showClock(const AppLocalizations& t);
  void take(const std::vector<RecordedEvent>& events);
  void reset();
  void redraw(const AppLocalizations& t);
  void rebuildPorts();
  Task<void> loadNames();

  PanelContext context_;
  std::shared_ptr<TimingMemory> memory_;
  std::vector<std::string> shownPorts_;
  std::map<std::string, std::string> names_;  // port id → name
  std::optional<ClockReport> shown_;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;

  PanelHeader* header_ = nullptr;
  PanelBody* body_ = nullptr;
  Gtk::Label* noClock_ = nullptr;
  FormGroup* controls_ = nullptr;
  FormRow* portRow_ = nullptr;
  FormRow* nominalRow_ = nullptr;
  DropDown* port_ = nullptr;
  Gtk::Entry* nominal_ = nullptr;
  Gtk::Label* nominalError_ = nullptr;
  Gtk::Button* reset_ = nullptr;
  Gtk::Label* paused_ = nullptr;
  FormGroup* figures_ = nullptr;
  struct Figure {
    std::string key;
    std::string (AppLocalizations::*label)() const;
    Gtk::Label* name = nullptr;
    Gtk::Label* value = nullptr;
  };
  std::vector<Figure> figureRows_;
  FormGroup* stripGroup_ = nullptr;
  FormGroup* histogramGroup_ = nullptr;
  IntervalChart* strip_ = nullptr;
  IntervalChart* histogram_ = nullptr;
  FormGroup* clockGroup_ = nullptr;
  FormRow* clockOutputRow_ = nullptr;
  FormRow* clockTempoRow_ = nullptr;
  DropDown* clockOutput_ = nullptr;
  Gtk::SpinButton* clockTempo_ = nullptr;
  Gtk::Button* clockStart_ = nullptr;
  Gtk::Button* clockStop_ = nullptr;
  Gtk::Button* clockContinue_ = nullptr;
  Gtk::Label* clockState_ = nullptr;
  Gtk::Label* clockError_ = nullptr;
  std::vector<PortInfo> outputs_;
  std::vector<PortInfo> inputs_;

  // Round-trip latency.
  Task<void> startLatency();
  Task<void> stopLatency();
  Task<void> pollLatency();
  Task<void> exportLatency();
  void watchLatency();
  void showLatency(const AppLocalizations& t);
  void fillLatencyPorts();
  FormGroup* latencyGroup_ = nullptr;
  FormRow* latencyOutputRow_ = nullptr;
  FormRow* latencyInputRow_ = nullptr;
  FormRow* latencyCountRow_ = nullptr;
  FormRow* latencyWarmupRow_ = nullptr;
  FormRow* latencySpacingRow_ = nullptr;
  FormRow* latencyThresholdRow_ = nullptr;
  DropDown* latencyOutput_ = nullptr;
  DropDown* latencyInput_ = nullptr;
  Gtk::SpinButton* latencyCount_ = nullptr;
  Gtk::SpinButton* latencyWarmup_ = nullptr;
  Gtk::SpinButton* latencySpacing_ = nullptr;
  Gtk::SpinButton* latencyThreshold_ = nullptr;
  Gtk::CheckButton* latencyRandom_ = nullptr;
  Gtk::CheckButton* latencyNotes_ = nullptr;
  Gtk::CheckButton* latencyDin_ = nullptr;
  Gtk::Button* latencyStart_ = nullptr;
  Gtk::Button* latencyStop_ = nullptr;
  Gtk::Button* latencyExport_ = nullptr;
  Gtk::ProgressBar* latencyProgress_ = nullptr;
  Gtk::Label* latencyState_ = nullptr;
  Gtk::Label* latencyCounts_ = nullptr;
  Gtk::Label* latencyFigures_ = nullptr;
  Gtk::Label* latencyVerdict_ = nullptr;
  Gtk::Label* latencyDinFloor_ = nullptr;
  Gtk::Label* latencyPrevious_ = nullptr;
  Gtk::Label* latencyError_ = nullptr;
  IntervalChart* latencyHistogram_ = nullptr;
  bool latencyBusy_ = false;
  bool latencyPolling_ = false;
  sigc::connection latencyTimer_;
  bool clockBusy_ = false;
  bool tempoPending_ = false;
  std::unique_ptr<TimingFeed> feed_;
  Lifetime lifetime_;
};

Gtk::Widget* createTimingPanel(const PanelContext& context);

}  // namespace qvr::ui
