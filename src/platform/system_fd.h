// SPDX-License-Identifier: Apache-2.0
// The real platform's own descriptors (the pipes it makes, the lock file it
// opens), closed with close(2) itself, never through whatever platform is
// installed.
#pragma once

#include <unistd.h>

#include "qz/platform.h"

namespace qz {

struct SystemCloser {
	int operator()(int fd) const { return ::close(fd); }
};

class SystemFd : public BasicUniqueFd<SystemCloser> {
public:
	explicit SystemFd(int fd) : BasicUniqueFd(fd, SystemCloser{}) {}
};

}  // namespace qz
