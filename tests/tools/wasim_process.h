// wasim --service as a child process of a test: commands to its standard
// input, events read from its standard output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace testtools {

// wasim --service with a pipe to its standard input and one from its
// standard output.
class WasimProcess {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(WASIM_PATH, WASIM_PATH, "--service", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && to_ && from_;
  }
  ~WasimProcess() {
    if (to_) {
      std::fputs("{\"cmd\":\"quit\"}\n", to_);
      std::fclose(to_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  // Writes one command line.
  void Send(const nlohmann::json& cmd) {
    std::fputs((cmd.dump() + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // The next JSON line with this event name (others are skipped).
  nlohmann::json Next(const std::string& event) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      auto j = nlohmann::json::parse(buf, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) return j;
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace testtools
