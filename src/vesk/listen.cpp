/*
 * Hosts a perch either on the caller's thread, with listen_perch, or on a thread of its own, with
 * BackgroundHost. Both build their options in host_options and start a PerchHost; its run then
 * blocks until the host stops.
 */
#include "vesk/listen.h"

#include <utility>

#include "platform/net.h"
#include "store/home.h"
#include "vesk/session.h"

namespace kelv {

namespace {

// The host's options for a perch of this session, as vesk hosts it.
HostOptions host_options(const std::string& id, const Tell& tell) {
  HostOptions options;
  options.id = id;
  options.session_id = session_id();
  options.catch_stop_signals = true;
  options.home = Home::from_environment();
  options.report = [tell](const HostEvent& event) { tell(describe(event)); };
  return options;
}

}  // namespace

Result<std::unique_ptr<BackgroundHost>> BackgroundHost::start(const std::string& id,
                                                              const Tell& tell,
                                                              std::function<void(HostStop)> ended) {
  auto host = PerchHost::start(host_options(id, tell));
  if (!host) return host.error();
  std::unique_ptr<BackgroundHost> background(new BackgroundHost(std::move(*host)));
  // The thread uses a plain pointer to the object, which stays valid because the object lives on
  // the heap and its destructor joins the thread before host_ goes. A requested stop, as the
  // destructor makes, does not call ended.
  background->thread_ = std::thread([self = background.get(), ended = std::move(ended)] {
    const HostStop why = self->host_.run();
    if (why != HostStop::requested && ended) ended(why);
  });
  return background;
}

BackgroundHost::~BackgroundHost() {
  host_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<void> listen_perch(const ListenRequest& request, const Announce& announce,
                          const Tell& tell) {
  HostOptions options = host_options(request.id, tell);
  const auto address = parse_socket_address(request.address);
  if (!address) {
    return Error{"invalid address: " + request.address +
                 " (a numeric loopback address with a port, such as 127.0.0.1:0 or [::1]:0)"};
  }
  options.address = *address;
  options.max_frame_bytes = request.max_bytes;
  auto host = PerchHost::start(std::move(options));
  if (!host) return host.error();
  const bool announced = announce(host->announcement());
  // run is still called after a failed announcement: with the stop requested beforehand it returns
  // soon, and the error is reported after that.
  if (!announced) host->request_stop();
  host->run();
  if (!announced) return Error{"cannot write the announcement to standard output"};
  return {};
}

}  // namespace kelv
