/*
 * Redirect points descriptor 2 at an anonymous temporary file while it lives and puts the saved
 * descriptor back in its destructor. capture_stderr runs the body between building a Redirect and
 * reading its text, so a throwing body still unwinds through the destructor. Each switch is
 * preceded by a flush so that stdio output lands on the correct side.
 */
#include "support/stderr_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace corvantis::testing {

namespace {

class Redirect {
 public:
  Redirect() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("no temporary file for standard error");
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
      if (saved_ >= 0) ::close(saved_);
      std::fclose(file_);
      throw std::runtime_error("standard error could not be redirected");
    }
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }

  std::string text() {
    std::fflush(stderr);
    std::string out;
    // Writes leave the file position at the end, so reading starts again from the beginning.
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace

std::string capture_stderr(const std::function<void()>& body) {
  Redirect redirect;
  body();
  return redirect.text();
}

}  // namespace corvantis::testing
