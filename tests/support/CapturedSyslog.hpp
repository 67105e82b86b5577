#pragma once

#include "support/TestSupport.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace vorlix::testing {

// Captures what the process writes to standard error, where syslog(3) copies its lines when
// the log is opened with LOG_PERROR.
class CapturedSyslog {
public:
    CapturedSyslog() {
        file_ = temp_ / "stderr";
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        openlog("menubar_tests", LOG_PERROR, LOG_USER);
    }
    ~CapturedSyslog() { restore(); }
    CapturedSyslog(const CapturedSyslog&) = delete;
    CapturedSyslog& operator=(const CapturedSyslog&) = delete;

    std::string text() {
        restore();
        return readFileText(file_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            closelog();
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    TempDir temp_;
    std::filesystem::path file_;
    int saved_ = -1;
};

} // namespace vorlix::testing
