// Who queued a task. Every user of a run area can write its task queue, so a
// row's owner column proves nothing: a monitor runs a task only when the row
// carries a proof, a MAC over the task's fields made with a secret of the
// monitor's own user (<home>/.zelvar/task-secret, 0600, made on first use).
// The proofs live in a table of their own beside tasks_queue (tasks_proofs),
// which older readers of the queue never look at.
//
// A task's params are words added to the harness program's command line;
// only options that choose tests and how they are run again may be among
// them, never one that picks another area, configuration or program.
#pragma once

#include <optional>
#include <string>

#include "stores/tasks_queue.hpp"

namespace tasks {

// <home>/.zelvar/task-secret, home being common::home (HOME at start-up,
// which tests point elsewhere) or the account's home without it.
std::string task_secret_path();
// This user's secret, made (with its directory) on first use. Nothing when
// it cannot be had, with one WARNING per file in the process's life.
std::optional<std::string> task_secret();

// The proof of the task's id, action, owner, target, name, testpatt, params
// and creation_time under the secret.
std::string task_proof(const std::string& secret, const task& t);
// Whether t.proof is the proof of t under this user's secret.
bool has_valid_proof(const task& t);

// The first word of the params that a task may not carry; nothing when all
// may be carried.
std::optional<std::string> refused_param(const std::string& params);

}  // namespace tasks
