// A Python server of tests/support started on a free loopback port for one test and killed with the object.
// The script prints its port as the first line of its standard output.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/TestSupport.h"

class LoopbackServer {
public:
    // script: a file of tests/support; log: the path the server logs to (its port and errors go beside it).
    LoopbackServer(const std::string& script, const std::string& arguments, const std::string& log) {
        const std::string portFile = log + ".port";
        std::string out;
        testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) + "/tests/support/" + script +
                                    " " + arguments + " --log " + log + " > " + portFile + " 2>" + log +
                                    ".err & echo $!",
                                &out);
        pid_ = atoi(out.c_str());
        for (int i = 0; i < 100 && port.empty(); ++i) {
            usleep(50000);
            const std::string text = testsupport::readFile(portFile);
            if (!text.empty() && text.back() == '\n') port = text.substr(0, text.size() - 1);
        }
    }
    ~LoopbackServer() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string port;  // empty when the server did not start

private:
    int pid_ = 0;
};
