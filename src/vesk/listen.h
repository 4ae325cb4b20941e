// Listen: hosts a perch (host/perch_host.h) until a stop signal, a poison
// file or the removal of the perch directory ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "host/perch_host.h"
#include "platform/result.h"

namespace kelv {

struct ListenRequest {
  std::string id;
  std::string address = "127.0.0.1:0";  // numeric loopback address and port
  std::uint32_t max_bytes = HostOptions{}.max_frame_bytes;
};

// Passes the announcement on (prints it); false when it could not.
using Announce = std::function<bool(const HostAnnouncement&)>;
// Passes on one line the host tells.
using Tell = std::function<void(std::string_view)>;

// Hosts the perch, recording $VESK_SESSION as its session, and returns once
// the host has stopped and tidied up. The announcement goes to `announce`
// once the host is up: nobody to read it means nobody to serve, so a failed
// announcement stops the host at once and is an error. Errors: an address
// that is not a numeric address with a port, a host that cannot start (the
// perch is hosted already, its id is invalid, the port is taken).
Result<void> listen_perch(const ListenRequest& request, const Announce& announce, const Tell& tell);

// A perch hosted on a thread of its own for as long as the object lives, as
// listen_perch hosts it (vesk mcp serves beside it). `ended` is called on
// that thread if the host stops by itself: a stop signal, a poison file, its
// perch directory removed. Errors as listen_perch's.
class BackgroundHost {
 public:
  static Result<std::unique_ptr<BackgroundHost>> start(const std::string& id, const Tell& tell,
                                                       std::function<void(HostStop)> ended);
  ~BackgroundHost();  // stops the host and waits for it to tidy up
  BackgroundHost(const BackgroundHost&) = delete;
  BackgroundHost& operator=(const BackgroundHost&) = delete;

  const HostAnnouncement& announcement() const { return host_.announcement(); }

 private:
  explicit BackgroundHost(PerchHost host) : host_(std::move(host)) {}
  PerchHost host_;
  std::thread thread_;
};

}  // namespace kelv
