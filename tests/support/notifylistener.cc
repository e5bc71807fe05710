/*
 * Binds an AF_UNIX datagram socket and starts a reader thread that polls it alongside an eventfd.
 * Each datagram goes to onNote, then is appended under mu with its arrival time and announced on
 * grew, which WaitFor and WaitForCount sleep on. The destructor writes the eventfd to end the
 * thread, joins it, then removes a path-bound socket's file.
 */
#include "support/notifylistener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <utility>

namespace testsupport {

std::unique_ptr<NotifyListener> NotifyListener::Bind(const std::string& address,
                                                     std::function<void(const std::string&)> onNote) {
  std::unique_ptr<NotifyListener> l(new NotifyListener);
  l->address = address;
  l->onNote = std::move(onNote);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // An empty address, or one that fills sun_path and leaves no room for a terminating zero, is
  // refused before any socket is made.
  if (address.empty() || address.size() >= sizeof sun.sun_path) return nullptr;
  memcpy(sun.sun_path, address.data(), address.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
  // For "@name" the '@' becomes the zero byte that marks an abstract name, and len counts no
  // terminator; a path gets one more byte for the terminating zero that the zeroed sun already
  // holds.
  if (address[0] == '@') {
    sun.sun_path[0] = '\0';
  } else {
    len++;
    l->path = address;
  }
  l->sock = base::UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  l->stopFd = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!l->sock || !l->stopFd) return nullptr;
  if (bind(l->sock.Get(), reinterpret_cast<const sockaddr*>(&sun), len) != 0) return nullptr;
  l->reader = std::thread([p = l.get()] { p->Run(); });
  return l;
}

NotifyListener::~NotifyListener() {
  const uint64_t one = 1;
  (void)!write(stopFd.Get(), &one, sizeof one);
  if (reader.joinable()) reader.join();
  if (!path.empty()) unlink(path.c_str());
}

void NotifyListener::Run() {
  pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) continue;
    const std::string text(buf, size_t(n));
    // onNote runs before the note is stored and outside mu, so a waiter never sees a note whose
    // callback has not yet run.
    if (onNote) onNote(text);
    std::lock_guard lock(mu);
    notes.push_back({Clock::now(), text});
    grew.notify_all();
  }
}

std::vector<NotifyListener::Note> NotifyListener::Notes() const {
  std::lock_guard lock(mu);
  return notes;
}

std::vector<std::string> NotifyListener::Texts() const {
  std::vector<std::string> texts;
  for (const Note& n : Notes()) texts.push_back(n.text);
  return texts;
}

int NotifyListener::WaitFor(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  int found = -1;
  // The predicate scans from the start each time, so the index is that of the first matching
  // datagram, even one received before the call.
  grew.wait_for(lock, limit, [&] {
    for (size_t i = 0; i < notes.size(); i++) {
      if (HasLine(notes[i].text, line)) {
        found = int(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool NotifyListener::WaitForCount(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  return grew.wait_for(lock, limit, [&] { return notes.size() >= n; });
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

std::string LineValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // rfind(key, 0) == 0 tests for key as a prefix: "STATUS=ready" with key "STATUS=" yields
    // "ready".
    if (l.rfind(key, 0) == 0) return l.substr(key.size());
  }
  return {};
}

}  // namespace testsupport
