// NotifyListener plays the service manager's side of the notification
// protocol for tests: an AF_UNIX datagram socket, bound at a path or at an
// abstract name, and a thread that keeps every datagram it receives with
// its time of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace testsupport {

class NotifyListener {
 public:
  using Clock = std::chrono::steady_clock;

  struct Note {
    Clock::time_point at;
    std::string text;
  };

  // Bind makes a listener at address: a path, or "@name" for an abstract
  // one. None when the socket cannot be made (the test then fails).
  // onNote, when given, runs on the listener's thread for each datagram as
  // it arrives.
  static std::unique_ptr<NotifyListener> Bind(const std::string& address,
                                              std::function<void(const std::string&)> onNote = {});
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Address is the value for NOTIFY_SOCKET.
  const std::string& Address() const { return address; }

  // Notes returns every datagram received so far, in order.
  std::vector<Note> Notes() const;
  // Texts returns their texts.
  std::vector<std::string> Texts() const;
  // WaitFor waits (bounded) until a datagram holds the line line, and
  // returns its index; -1 on time-out.
  int WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // WaitForCount waits (bounded) until n datagrams have come.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  NotifyListener() = default;
  void Run();

  std::string address;
  std::string path;  // the file to remove; empty for an abstract name
  std::function<void(const std::string&)> onNote;
  base::UniqueFd sock;
  base::UniqueFd stopFd;  // eventfd that ends the thread's poll

  mutable std::mutex mu;  // guards notes
  mutable std::condition_variable grew;
  std::vector<Note> notes;

  std::thread reader;
};

// HasLine tells whether text, a notification, holds line as one of its
// newline-separated lines.
bool HasLine(const std::string& text, const std::string& line);

// LineValue returns the value of the first line of text that starts with
// key (such as "STATUS="), or empty.
std::string LineValue(const std::string& text, const std::string& key);

}  // namespace testsupport
