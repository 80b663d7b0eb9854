// Scratch files and a loopback client for the targets whose parser reads from
// a file or a connection. Any failure of this scaffolding aborts: a target
// that cannot set itself up must not look clean.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/net_client.h"
#include "platform/net_half_close.h"
#include "platform/net_server.h"
#include "platform/os.h"
#include "console.h"
#include "service_config.h"

namespace fuzz {

[[noreturn]] inline void die(std::string_view what) {
  std::fprintf(stderr, "fuzz setup failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A folder of its own for this process under $TMPDIR (scripts/fuzz points
// that into build-fuzz/, so nothing is left elsewhere).
inline std::string scratch_dir(std::string_view name) {
  std::string base = pellor::os::get_env("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string dir = pellor::fs::join_path(base, std::string(name) + "-" + std::to_string(pellor::os::process_id()));
  if (!pellor::fs::create_dirs(dir, 0700)) die("cannot create " + dir);
  return dir;
}

// Replaces the file's content without the flushes of the atomic writer:
// nothing here has to survive a power cut, and speed matters.
inline void put_file(const std::string& path, std::string_view data) {
  if (pellor::fs::exists(path) && !pellor::fs::remove_file(path)) die("cannot remove " + path);
  if (!pellor::fs::append_file(path, data)) die("cannot write " + path);
}

// A free loopback port, found by binding port 0 through the listener's own
// socket and then closing it again.
inline std::uint16_t free_loopback_port() {
  auto listener = pellor::net::Listener::bind("127.0.0.1:0", 1);
  if (!listener) die("cannot bind a loopback port: " + listener.error().text);
  return listener->local_port();
}

// Runs `serve(config, console)` of one of the two servers on a detached thread,
// with a scratch folder, a fresh token file and a free loopback port under
// `bind_key`; the other server is switched off. Returns the port.
template <class Serve>
std::uint16_t start_server_thread(std::string_view name, const std::string& bind_key, Serve serve) {
  const std::string dir = scratch_dir(name);
  pellor::ConfigMap map;
  map["archive_dir"] = pellor::fs::join_path(dir, "archive");
  map["token_file"] = pellor::fs::join_path(dir, "api-tokens.tsv");
  map["api_bind"] = "off";
  map["web_bind"] = "off";
  const std::uint16_t port = free_loopback_port();
  map[bind_key] = "127.0.0.1:" + std::to_string(port);
  std::thread([config = pellor::keepd::build_config(map), serve, label = std::string(name)] {
    pellor::keepd::Console console = pellor::keepd::Console::capture();
    auto s = serve(config, console);
    die(label + ": server stopped: " + (s ? std::string("?") : s.error().text));
  }).detach();
  return port;
}

// Connects to 127.0.0.1:port (retrying while the server starts), sends the
// bytes, ends the sending side and reads the reply until the server closes.
// A server that stops reading early may reset the connection; whatever
// arrived until then is the reply.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  auto address = pellor::net::literal_ipv4_address("127.0.0.1", port);
  if (!address) die("no loopback address");
  pellor::net::ClientSocket socket;
  for (int attempt = 0;; ++attempt) {
    auto connected = pellor::net::connect_tcp(*address, 5000);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    if (attempt == 100) die("cannot connect: " + connected.error().text);
    pellor::os::sleep_millis(50);
  }
  if (!pellor::net::set_receive_timeout(socket, 30000) || !pellor::net::set_send_timeout(socket, 30000))
    die("cannot set time-outs");
  std::string reply;
  if (pellor::net::send_all(socket, request) && pellor::net::shutdown_send(socket)) {
    char buf[4096];
    const std::uint64_t start = pellor::os::monotonic_nanos();
    for (;;) {
      auto n = pellor::net::receive_some(socket, buf, sizeof buf);
      if (!n) {
        // A reset comes at once; only the receive time-out takes this long.
        if (pellor::os::monotonic_nanos() - start > 25'000'000'000ull) die("server gave no reply in 30 s");
        break;
      }
      if (*n == 0) break;
      reply.append(buf, *n);
    }
  }
  return reply;
}

}  // namespace fuzz
