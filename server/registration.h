// Registration steps, reachable by the tests.
#pragma once

#include <zelimgio/registry.h>

#include <string>

#include "server/registration_data.h"

namespace zel::server {

// Writes one class's keys with `module` as the "Module" replacement.
LONG RegisterClassScript(const ClassRegistration& c, const std::string& module);
// Removes the class key and both ProgID keys; missing keys are no failure.
LONG UnregisterClassScript(const ClassRegistration& c);

}  // namespace zel::server
