/*
 * Runs one machine as a single-threaded server: a poll loop takes bytes from connected clients,
 * cuts them into lines, hands each line to the Dispatcher and writes the JSON answer back. The
 * clients share one Session, so what one of them changes is seen by the others, and a long command
 * holds up the rest until it ends. A quit request or a stop signal leaves the loop; the clients
 * and the socket are then dropped before the session is finished and its verdict printed.
 */
#include "vrnic/serve.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <string>

#include "vrnic/protocol.h"

namespace vr::tool {

namespace {

// Set by SIGINT and SIGTERM; the loop sees it when poll is interrupted.
volatile std::sig_atomic_t stop_signal = 0;

void OnStopSignal(int) {
  stop_signal = 1;
}

// A request line longer than this closes the connection: no protocol line comes near it.
constexpr std::size_t kLongestLine = 64u << 20;

class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening socket, removed again when the server stops.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The test is >= because the terminating NUL needs a byte too: with a 108-byte sun_path, 107
    // characters fit and 108 are refused.
    if (text.size() >= sizeof address.sun_path) {
      throw ServeError(fmt::format("socket path {} is too long ({} bytes, at most {})", text,
                                   text.size(), sizeof address.sun_path - 1));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    struct stat existing {};
    // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
    // left alone, even if it points to one.
    if (::lstat(text.c_str(), &existing) == 0) {
      if (!S_ISSOCK(existing.st_mode)) {
        throw ServeError(fmt::format("{} exists and is not a socket; not touching it", text));
      }
      // A socket left by a server that is gone is replaced; a live one is not.
      int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A successful connect proves that someone is listening. A socket file whose server has died
      // refuses the connection, and the path is then free to be reused.
      const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address) == 0;
      if (probe >= 0) ::close(probe);
      if (live) throw ServeError(fmt::format("another server is listening on {}", text));
      ::unlink(text.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ServeError(fmt::format("cannot make a socket: {}", std::strerror(errno)));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      // errno is saved first because close may overwrite it before the message is built.
      const int error = errno;
      ::close(fd_);
      throw ServeError(fmt::format("cannot listen on {}: {}", text, std::strerror(error)));
    }
  }
  // Runs only for a fully constructed Listener, so a constructor that threw because another server
  // is live does not unlink that server's socket.
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// One client connection: what it sent that is not a whole line yet.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int Fd() const { return fd_; }
  std::string& Pending() { return pending_; }
  bool Closing() const { return closing_; }
  void MarkClosing() { closing_ = true; }

  // False once the client has gone away.
  bool Write(const std::string& line) {
    std::size_t sent = 0;
    // send may take only part of the line, so the loop goes on from `sent` until all of it is out.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    while (sent < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
  bool closing_ = false;
};

// Reads what a client sent and answers every whole line. False when the connection ends.
bool Serve(Client& client, Dispatcher& dispatcher) {
  char buffer[65536];
  // One recv per call: poll has reported this descriptor, so the read does not wait, and anything
  // beyond 64 KiB is picked up on the next round.
  const ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::string& pending = client.Pending();
  pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline;
  // One read may hold several lines or part of one. With "a\nb" pending, "a" is answered and "b"
  // stays until its newline arrives.
  while ((newline = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    bool alive = true;
    // A failed write does not stop the command: `alive` drops to false, further progress is
    // discarded, and the connection ends once HandleLine returns.
    const ProgressSink progress = [&](const Json& p) {
      if (alive) alive = client.Write(Json{{"progress", p}}.dump() + "\n");
    };
    const Json answer = dispatcher.HandleLine(line, progress);
    if (!alive || !client.Write(answer.dump() + "\n")) return false;
    // The answer to the quit request has already been written here, so the client gets it before
    // its connection closes.
    if (dispatcher.QuitRequested()) return false;
  }
  // Checked after the whole lines have been taken out, so only an unfinished line counts towards
  // the limit.
  if (pending.size() > kLongestLine) {
    client.Write(Json{{"ok", false}, {"error", "request line too long; closing"}}.dump() + "\n");
    return false;
  }
  return true;
}

}  // namespace

int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  std::unique_ptr<Session> session;
  std::unique_ptr<Listener> listener;
  try {
    // The session boots before the socket exists, so a client can't connect to a machine that
    // failed to start.
    session = std::make_unique<Session>(options.description, options.session);
    listener = std::make_unique<Listener>(options.socket);
  } catch (const std::exception& error) {
    fmt::print(err, "vrnic serve: {}\n", error.what());
    return 2;
  }
  Dispatcher dispatcher(*session);
  stop_signal = 0;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGPIPE, SIG_IGN);
  fmt::print(out, "vrnic serve: {}, listening on {}\n", options.description.title,
             options.socket.string());
  out.flush();

  // A list, because Client can be neither copied nor moved and a vector would have to relocate its
  // elements.
  std::list<Client> clients;
  while (!dispatcher.QuitRequested() && stop_signal == 0) {
    // Entry 0 is the listener and entry i is the i-th client in list order. The loop below walks
    // both in step, so the list must not change until it is done.
    std::vector<pollfd> polled{{listener->Fd(), POLLIN, 0}};
    for (Client& c : clients) polled.push_back({c.Fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fmt::print(err, "vrnic serve: poll: {}\n", std::strerror(errno));
      break;
    }
    auto it = clients.begin();
    for (std::size_t i = 1; i < polled.size(); ++i, ++it) {
      // Any event counts, not just POLLIN: after a hang-up or an error, recv returns 0 or fails,
      // and Serve reports the end.
      if (polled[i].revents == 0) continue;
      if (!Serve(*it, dispatcher)) it->MarkClosing();
      if (dispatcher.QuitRequested()) break;
    }
    // Removal waits until the walk is over; destroying a Client closes its descriptor.
    clients.remove_if([](const Client& c) { return c.Closing(); });
    if ((polled[0].revents & POLLIN) != 0 && !dispatcher.QuitRequested()) {
      const int fd = ::accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.emplace_back(fd);
    }
  }
  clients.clear();
  listener.reset();
  const auto complaints = session->Finish();
  if (!complaints.empty()) {
    fmt::print(out, "vrnic serve: stopped; verifier:\n");
    for (const auto& c : complaints) fmt::print(out, "  {}\n", c);
    return 1;
  }
  fmt::print(out, "vrnic serve: stopped; adapters halted; verifier: clean\n");
  return 0;
}

}  // namespace vr::tool
