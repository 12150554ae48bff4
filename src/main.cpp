// The launcher's entry. The command line is ignored.
#include <unistd.h>

#include <cstdio>

#include "shell/app_main.h"
#include "shell/dispatcher.h"

int main() {
    int code = vk::shell::app_main(vk::shell::dispatch_command);
    // Worker threads are never waited for; leave without running destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
