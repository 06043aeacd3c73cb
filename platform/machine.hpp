// Which machine a process runs on, as records left for other processes name
// it. A host name alone does not say it: cloned machines and CI runners share
// names, and a process in a PID namespace of its own has ids that mean other
// processes here. A record's process id is only worth checking where the
// record's host, boot and PID namespace are this process's own.
#pragma once

#include <string>

namespace zv {

// "BOOT:PIDNS": the kernel's boot id and the inode of this process's PID
// namespace; the empty text when either cannot be read (then nothing is
// ever judged to be on this machine by it).
const std::string& machine_id();

// Whether a process recorded with this host name and machine id runs where
// this process can see it by its id. An empty machine id (a record of an
// older writer) is never of this machine.
bool is_this_machine(const std::string& host, const std::string& machine);

}  // namespace zv
