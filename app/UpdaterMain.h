#pragma once
/// The program: parse, banner, usage, store directory, then the commands in their fixed order.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/Parameters.h"
#include "app/Updater.h"
#include "report/UpdaterDisplayInterface.h"

/// How a run or one command ended: done, failed, or not run for want of a required argument.
enum class Outcome { Ok, Failed, Usage };

/// The exit status of an outcome: 0 for Ok, 1 otherwise. The one place outcomes become statuses.
int _exit_status(Outcome outcome);

/// Runs the tool on the command line; returns the exit status (0 or 1).
int updater_main(int argc, char** argv);

/// The store directory: the -i directory, or the home directory joined with ".veltrane", then
/// "updater", created with mode 0755. False (after printing or logging why) when it is not available.
bool _resolve_store_directory(UpdaterDisplayInterface& display, const Parameters& params, std::string& store);

/// Runs the commands of params in their fixed order; returns how the run ended. With report, each
/// command also puts its result there under its own keys (the --json document).
Outcome _run_commands(UpdaterDisplayInterface& display, Updater& updater, Parameters& params,
                      nlohmann::ordered_json* report = nullptr);
