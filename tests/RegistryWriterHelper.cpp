// A process of its own that writes one registry value again and again, for the tests in
// which several processes write the same store at once.
//
//   fw_registry_writer <key path> <value name> <text>
//
// For every line on its standard input, which names a configuration folder, it writes the
// value into the store under that folder and answers "ok", or "failed" and the reason. It
// ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "platform/Registry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <key path> <value name> <text>\n", argv[0]);
        return 2;
    }
    std::string folder;
    while (std::getline(std::cin, folder)) {
        std::string answer = "ok";
        try {
            setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
            platform::SetRegistryString(platform::RegistryRoot::CurrentUser, argv[1], argv[2], argv[3]);
        } catch (const std::exception& e) {
            answer = std::string("failed ") + e.what();
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
