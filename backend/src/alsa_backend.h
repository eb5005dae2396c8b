// AlsaBackend: MIDIBackend on the ALSA sequencer (libasound).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/src/lib.h"

namespace qvr {

// Turns a raw listing name "client:port c:p" into the name shown to users:
// the port name alone when it begins with the client name, else
// "client: port". Anything not of that form is returned unchanged.
std::string display_name(std::string_view raw);

// Whether a display name looks like a virtual or loopback port or one of our
// own ports.
bool looks_virtual(std::string_view display);

// "<step>: <snd_strerror text>" of the last libasound call that failed in
// this process, empty if none did. For diagnostics.
std::string alsa_last_failure();

class AlsaBackend final : public MIDIBackend {
 public:
  // `sequencer` is the ALSA sequencer name every client is opened on.
  explicit AlsaBackend(std::string sequencer = "default");
  ~AlsaBackend() override;
  AlsaBackend(const AlsaBackend&) = delete;
  AlsaBackend& operator=(const AlsaBackend&) = delete;

  std::vector<PortInfo> input_ports() override;
  std::vector<PortInfo> output_ports() override;
  BackendResult<Handle> connect_input(const PortId& port, IngestChannel channel) override;
  BackendResult<Handle> connect_output(const PortId& port) override;
  BackendResult<void> disconnect_input(Handle handle) override;
  BackendResult<void> disconnect_output(Handle handle) override;
  BackendResult<void> send(const PortId& port, const Bytes& bytes) override;
  BackendResult<PortId> publish_source(const std::string& name) override;
  BackendResult<void> unpublish_source(const PortId& id) override;
  BackendResult<std::pair<PortId, PortId>> create_loopback(const std::string& name) override;
  BackendResult<void> remove_loopback(const PortId& src_id) override;

  // Connection types; defined in alsa_backend.cpp.
  struct InputConnection;
  struct OutputConnection;
  struct Loopback;

 private:
  Handle next();

  const std::string sequencer_;
  std::atomic<Handle> next_handle_{1};

  std::mutex input_mu_;
  std::map<Handle, std::unique_ptr<InputConnection>> input_connections_;
  std::mutex output_mu_;
  std::map<Handle, std::unique_ptr<OutputConnection>> output_connections_;
  std::mutex output_port_mu_;
  std::map<Handle, PortId> output_port_of_;
  std::mutex published_mu_;
  std::map<PortId, std::string> published_sources_;
  std::mutex loopback_handles_mu_;
  std::map<PortId, std::vector<Handle>> loopback_handles_;
  std::mutex loopback_mu_;
  std::map<Handle, std::unique_ptr<Loopback>> loopback_connections_;
};

}  // namespace qvr
