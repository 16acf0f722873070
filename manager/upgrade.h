// Bringing a mods folder of the earlier format up to date, once: there a
// patch was known by the CRC-32 of its file alone, and its kept copy named
// by it, so that two patches of one CRC shared a copy. The ledger, the
// profiles, an unfinished plan and the copies move to the SHA-256 of each
// patch.
#pragma once

#include "install/installation.h"
#include "manager/ledger_format.h"

namespace tool {

// Upgrades the mods folder whose newest ledger generation is legacy (read
// from a version-1 file) and returns the ledger as written. Each mod's patch
// is taken to be the file it was applied from while that still has its
// CRC-32, else the copy kept under that CRC; a mod of a profile or a plan is
// that patch only where one content of its CRC is known (else its copy is
// missing: the profile says so rather than guessing). The copies by SHA-256
// are written first, then each profile in place of its older file, the plan
// as its next generation and the ledger as its next generation (the moment
// the upgrade holds); the copies by CRC-32 go last. A kill before the ledger
// is written leaves the upgrade to be made again, whole. Failure, with the
// older ledger still the one read, when a file can't be written.
Ledger UpgradeLegacy(Installation& installation, Ledger legacy);

}  // namespace tool
