/*
 * Builds the built-in configuration records. build_default_config fills every section of a Config
 * by hand. config() hands out one lazily built, never-changing instance per drone model. The
 * default model's record is built directly. Every other model's record is a copy of it made
 * through clone_default_config, which goes back through config(), so the default record is built
 * first and only once. Callers get a const reference to a function-local static, so each call for
 * a model returns the same object, and it must be copied before it is changed.
 */
#include "config/defaults.hpp"

#include <string>

#include "qel/config.pb.h"

namespace qel_api_config::defaults {

using qel::config::Config;

// Calling a mutable_ accessor marks that section present even where its fields keep zero values.
// to_defaults_layer turns an unset section into the empty value, so every section created here
// reaches the layered configuration as a table.
Config build_default_config() {
    Config c;

    auto* project = c.mutable_project();
    project->set_name("configuration-server");
    project->set_description("Config server for qel-api");
    project->set_readme("README.md");
    project->set_edition("2026-01-16");

    auto* logger = c.mutable_logger();
    logger->set_log_level("info");
    logger->set_log_to_file(false);
    logger->set_log_dir("logs");
    logger->set_log_to_stdout(true);

    // The msp section holds a gRPC host and port, as the other services do. It also holds the
    // flight controller's own host and port, with the host taken from kDroneHost and TCP as the
    // transport.
    auto* msp = c.mutable_msp();
    msp->mutable_grpc()->set_host("localhost");
    msp->mutable_grpc()->set_port(50051);
    msp->set_ip(kDroneHost);
    msp->set_port(5760);
    msp->set_transport("tcp");
    msp->set_serial_port("");
    msp->set_baudrate(115200);

    auto* nav = c.mutable_navigation();
    nav->mutable_grpc()->set_host("localhost");
    nav->mutable_grpc()->set_port(50052);

    auto* global = nav->mutable_global();
    global->set_planner("carrot");
    global->set_smooth_path(true);
    auto* carrot = global->mutable_carrot();
    carrot->set_grid_resolution(0.1f);
    carrot->set_safety_margin(0.4f);
    carrot->set_vertical_clearance(0.3f);
    carrot->set_horizontal_clearance(0.3f);
    carrot->set_max_segment_length(0.2f);
    carrot->set_max_iterations(100);
    auto* smoother = global->mutable_smoother();
    smoother->set_max_iterations(10);
    smoother->set_tolerance(0.4f);
    smoother->set_enable_moving_average(true);
    smoother->set_window_size(3);
    smoother->set_enable_angular_smoothing(true);
    smoother->set_angular_smoothing_factor(0.3f);
    // These angles are in radians. pi/4 gives about 0.785 (45 degrees) as the largest angular
    // change, and pi/6 below gives about 0.524 (30 degrees) as the corner threshold. Each double
    // quotient is narrowed to float.
    smoother->set_max_angular_change(static_cast<float>(3.14159265358979323846 / 4.0));
    smoother->set_enable_adaptive_smoothing(true);
    smoother->set_corner_threshold(static_cast<float>(3.14159265358979323846 / 6.0));
    smoother->set_min_segment_length(0.3f);
    smoother->set_max_segment_length(1.0f);
    auto* goal = global->mutable_goal_checker();
    goal->set_xy_tolerance(0.1f);
    goal->set_z_tolerance(0.05f);
    goal->set_yaw_tolerance(0.1f);
    goal->set_check_z(false);
    goal->set_check_yaw(false);

    auto* local = nav->mutable_local();
    local->set_controller("MPPI");
    local->set_min_velocity(-3.0f);
    local->set_max_velocity(3.0f);
    auto* mppi = local->mutable_mppi();
    mppi->set_time_horizon(0.15f);
    mppi->set_control_freq(100.0f);
    mppi->set_num_samples(2000);
    mppi->set_temperature(0.2f);
    mppi->mutable_constraints()->set_max_linear_vel(2.0f);
    mppi->mutable_constraints()->set_max_angular_vel(1.0f);
    mppi->mutable_noise()->set_velocity_std(0.2f);
    mppi->mutable_noise()->set_angular_std(0.15f);
    mppi->mutable_noise()->set_guidance_weight(0.5f);
    mppi->mutable_tau()->set_velocity(0.2f);
    mppi->mutable_tau()->set_angular(0.1f);
    mppi->mutable_weights()->set_path_tracking(50.0f);
    mppi->mutable_weights()->set_obstacle_avoidance(25.0f);
    mppi->mutable_weights()->set_control_penalty(20.0f);
    mppi->mutable_weights()->set_goal(40.0f);
    mppi->mutable_safety()->set_collision_radius(0.3f);
    mppi->mutable_safety()->set_safety_margin(0.2f);
    auto* pid = local->mutable_pid();
    pid->set_p_kp(5.0f);
    pid->set_p_ki(3.0f);
    pid->set_p_kd(3.0f);
    pid->set_use_vel_pid(true);
    pid->set_v_kp(5.0f);
    pid->set_v_ki(3.0f);
    pid->set_v_kd(3.0f);

    auto* command = nav->mutable_command();
    auto* takeoff = command->mutable_cmd_takeoff();
    takeoff->set_min_altitude(0.5f);
    takeoff->set_max_altitude(3.0f);
    takeoff->set_exponent(1.5f);
    takeoff->set_num_steps(30);
    takeoff->mutable_timing()->set_stability(2.0f);
    auto* move = command->mutable_cmd_move();
    move->set_min_altitude(0.5f);
    move->set_max_altitude(3.0f);
    move->set_reset_position_after(false);
    command->mutable_cmd_speed()->set_max_linear_speed(3.0f);

    auto* vision = c.mutable_vision();
    vision->mutable_grpc()->set_host("localhost");
    vision->mutable_grpc()->set_port(50053);
    vision->mutable_aruco()->set_dict("DICT_ARUCO_ORIGINAL");
    vision->mutable_aruco()->set_size(0.05f);
    auto* blob = vision->mutable_blob();
    blob->set_min_area(500.0f);
    blob->set_max_blob_count(10);
    // One colour filter is added. The loop gives it three upper bounds of 255 and three lower
    // bounds of 0, so each of its three components accepts the whole range from 0 to 255.
    auto* filter = blob->add_color();
    filter->set_name("tmp");
    for (int i = 0; i < 3; ++i) {
        filter->add_upper(255);
        filter->add_lower(0);
    }
    // The camera stream address is built from kDroneHost, so changing that constant moves the
    // flight controller and the camera together.
    vision->mutable_camera()->set_url(std::string("http://") + kDroneHost + ":81/stream");

    return c;
}

// This goes through config() instead of building the record directly, so every model's copy starts
// from the single default record. The returned reference is copied into the return value.
Config clone_default_config() { return config(DroneModel::default_); }

// A model's initialiser must not ask config() for that same model, because its static is still
// under construction. The default case is kept outside the switch so the three model copies can
// reach it.
const Config& config(DroneModel model) {
    // Function-local statics: built once, concurrent first callers wait.
    switch (model) {
        case DroneModel::pelk: {
            static const Config pelk = clone_default_config();
            return pelk;
        }
        case DroneModel::uzt: {
            static const Config uzt = clone_default_config();
            return uzt;
        }
        case DroneModel::drastavinek: {
            static const Config drastavinek = clone_default_config();
            return drastavinek;
        }
        case DroneModel::default_:
            break;
    }
    static const Config default_config = build_default_config();
    return default_config;
}

}  // namespace qel_api_config::defaults
