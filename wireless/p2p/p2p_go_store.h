// The appliance's soft AP keeps the passphrase it was first given: a file beside the
// appliance's settings holds it across restarts, so that its users need not learn a new
// one after every start.
#pragma once

#include <cstddef>
#include <string>

// With a kept passphrase: copies it into `passphrase` (size bytes, at least 64). Without
// one: keeps the passphrase given. 0, or -1 when a new passphrase could not be kept (the
// group then does not start, rather than run with a passphrase that changes on restart).
int supp_p2p_go_keep_passphrase(char *passphrase, size_t size);
// The file in use (tests point it into their own directory; empty: the default).
void supp_p2p_set_go_passphrase_file(const std::string &path);
