#pragma once
// The built-in configuration of each drone model: the base over which
// config.toml is laid, and the configuration used whole when the file cannot
// be used. Each is built once, on first use, from any thread, and never
// changes afterwards; callers that keep or change one take a copy.

#include <cstdint>

namespace qel::config {
class Config;
}

namespace qel_api_config::defaults {

// `default_` stands for the model `default`, a keyword in C++.
enum class DroneModel : std::uint8_t { pelk = 0, uzt = 1, drastavinek = 2, default_ = 3 };

// The model's built-in configuration; the same object on every call.
const qel::config::Config& config(DroneModel model);

// Initialiser of the default model's configuration: every section present.
qel::config::Config build_default_config();

// Initialiser of the other models: a copy of the default configuration
// (which is initialised first if needed).
qel::config::Config clone_default_config();

// The flight controller's host on the drone's network, also the camera's.
inline constexpr const char* kDroneHost = "192.168.4.1";

}  // namespace qel_api_config::defaults
