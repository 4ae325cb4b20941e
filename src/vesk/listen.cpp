#include "vesk/listen.h"

#include <utility>

#include "platform/net.h"
#include "store/home.h"
#include "vesk/session.h"

namespace kelv {

Result<void> listen_perch(const ListenRequest& request, const Announce& announce,
                          const Tell& tell) {
  HostOptions options;
  options.id = request.id;
  const auto address = parse_socket_address(request.address);
  if (!address) {
    return Error{"invalid address: " + request.address +
                 " (a numeric loopback address with a port, such as 127.0.0.1:0 or [::1]:0)"};
  }
  options.address = *address;
  options.max_frame_bytes = request.max_bytes;
  options.session_id = session_id();
  options.catch_stop_signals = true;
  options.home = Home::from_environment();
  options.report = [&tell](const HostEvent& event) { tell(describe(event)); };
  auto host = PerchHost::start(std::move(options));
  if (!host) return host.error();
  const bool announced = announce(host->announcement());
  if (!announced) host->request_stop();
  host->run();
  if (!announced) return Error{"cannot write the announcement to standard output"};
  return {};
}

}  // namespace kelv
