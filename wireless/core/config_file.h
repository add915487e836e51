// Reading a configuration file into the supplicant's configuration.
#pragma once

#include <cstdio>

struct wpa_config;

// The configuration read from the file: a new one, or cfgp with the file's networks,
// credentials and blobs appended and its global options set. Null on failure (no file
// name, unreadable file, any faulty line), when cfgp is left exactly as it was.
wpa_config *wpa_config_read(const char *name, wpa_config *cfgp);

// The next logical line of the stream (comments, blanks and blank lines skipped, trailing
// blanks cut) in s of size bytes; *pos points at its start. Null at the end. *line counts
// every physical line read.
char *wpa_config_get_line(char *s, int size, FILE *stream, int *line, char **pos);
