// Rule blocks of the firewall whose builders are not written yet. The
// ruleset builder and the filter chains call them where they belong; each
// one here writes nothing. This file is the place the real builders
// replace: when one lands in its own file, its definition leaves this file.

#include <string>

#include "firewall/forwarding.h"
#include "firewall/restrictions.h"

