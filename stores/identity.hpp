// Who and where this process is, as the registries record it.
#pragma once

#include <string>

namespace stores {

// The login name of the effective user from the user database (not the USER
// variable, which a caller may have changed); the user id as text when the
// database has no entry for it.
std::string login_name();
// The host name as the operating system reports it; "localhost" when it
// cannot be read.
std::string host_name();
// This user's home: common::home (HOME as seen at start-up, which tests
// point elsewhere), else the account's home in the user database. Throws
// std::runtime_error when neither names one.
std::string home_directory();

}  // namespace stores
