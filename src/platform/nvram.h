#pragma once
// The router's configuration store: a persistent key/value store of texts.
//
// Live values are kept in an LMDB environment under /tmp/nvram/ (created on
// first use and filled from the persistent image, NVRAM_IMAGE_PATH). A set or
// unset is seen at once by every process; only nvram_commit writes the
// persistent image, atomically (temporary file, fsync, rename). Writers from
// separate processes are serialised by LMDB, so no update is ever lost.
//
// Returned texts stay valid until the process ends: a caller may keep the
// pointer across later sets of the same key.
//
// The store is opened on the first call (a process that never touches it pays
// nothing) and stays open; after fork a child opens its own handles on its
// first call. Failures are reported on standard error as "nvram: ..." lines;
// a store that cannot be opened reads as empty (nvram_readable tells). When
// the live directory cannot be written (a read-only /tmp) the store is opened
// for reading only; a damaged live store is rebuilt from the image.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where the store lives. The live directory is per boot; the image is the
// flash copy that survives a power cycle.
inline constexpr const char *NVRAM_LIVE_DIR = "/tmp/nvram";
inline constexpr const char *NVRAM_IMAGE_PATH = "/nvram/nvram.img";

// Nonzero when the store can be read. When it cannot (the live directory
// unusable, a store never loaded on a read-only /tmp), every key reads as
// unset: a caller that would act on an unset key (stop a daemon, write an
// empty configuration) checks this first. Opens the store.
int nvram_readable(void);
// A cheap look (no open): nonzero when the live store is in place as this
// process would use it (the directory and its files ours, private, not
// empty). Zero says nothing for sure: nvram_readable does.
int nvram_live_store_present(void);
// Called once, the first time the store turns out unreadable when a key is
// read or written, before that call returns; null removes it. The dispatcher
// ends an operation there rather than let it act on "unset".
void nvram_on_unreadable(void (*handler)(void));

// Reading. A key that could not be stored (see nvram_set) reads as unset.
const char *nvram_safe_get(const char *key);  // "" when unset, never null
const char *nvram_get(const char *key);       // null when unset
int nvram_geti(const char *key);              // 0 when unset or not a number
const char *nvram_nget(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int nvram_ngeti(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *nvram_prefix_get(const char *word, const char *prefix);  // prefix_word

// An absent key gets the default stored and returned (a key set to "" is
// present and keeps its value).
const char *nvram_default_get(const char *key, const char *def);
int nvram_default_geti(const char *key, int def);
const char *nvram_default_nget(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_default_ngeti(int def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Comparing: nonzero when the value equals (match) or differs from (invmatch).
// An unset key compares as "" (match) and as 0 (matchi), so invmatch is
// always the opposite of match.
int nvram_match(const char *key, const char *value);
int nvram_invmatch(const char *key, const char *value);
int nvram_matchi(const char *key, int value);
int nvram_invmatchi(const char *key, int value);
int nvram_nmatch(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_default_match(const char *key, const char *value, const char *def);
int nvram_default_matchi(const char *key, int value, int def);
int nvram_default_nmatchi(int value, int def, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int nvram_exists(const char *key);  // nonzero when set (even to "")
int nvram_empty(const char *key);   // nonzero when unset or ""
int nvhas(const char *key, const char *word);  // space-separated value holds word

// Writing. All return 0 on success, -1 on failure (bad key, store unusable,
// store full: 256 MiB). A key is a non-empty text without "=", NUL or
// newline, at most 511 bytes; a bad key is refused without a message
// (errno EINVAL). A value holds at most 64 MiB; a null value is stored as "".
int nvram_set(const char *key, const char *value);
int nvram_seti(const char *key, int value);
int nvram_nset(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_nseti(int value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_unset(const char *key);
int nvram_safe_unset(const char *key);  // as nvram_unset; absent keys are fine
int nvram_clear(void);                  // removes every key (recorded states stay)

// Persistence. 0 on success, -1 with a message on standard error otherwise.
int nvram_commit(void);
int nvram_async_commit(void);  // commit in a detached child process

// Whole-store views: every pair as "key=value\0", sorted by key, then one more
// NUL that ends the list; nvram_size is the bytes needed, that NUL included.
int nvram_getall(char *buf, std::size_t size);  // 0, or -1 when buf is too small
std::size_t nvram_size(void);
std::vector<std::pair<std::string, std::string>> nvram_pairs(void);  // sorted by key

// Recorded key states (the dispatcher's start decision), kept apart from the
// keys. The list is space-separated (runs of spaces count as one).
// nvram_states: nonzero when any listed key's value differs from what was
// recorded for this list, or nothing is recorded; records the current values.
// Compared and recorded in one write transaction. An unset key and a key set
// to "" are different values. When the store cannot be used the answer is
// nonzero (act rather than skip).
int nvram_states(const char *keylist);
int nvram_delstates(const char *keylist);  // drops the record
// Nonzero when key's value changed since the last call for key; records it.
int nvram_state_change(const char *key);

// Files from keys. The value becomes the whole file (temporary file and
// rename, mode 0600; a symbolic link at path is replaced, not followed).
// An unset key gives -1 and writes nothing.
int nvram2file(const char *key, const char *path);   // 0, or -1
int write_nvram(const char *path, const char *key);  // same, arguments swapped
int writenvram(const char *path, const char *key);
int fwritenvram(const char *key, std::FILE *stream);  // bytes written, or -1

// Persistent image: load and save as a whole (the nvram tool's import/export).
// The image format is documented in nvram.cpp. Import reads an image, or
// else a text of "key=value" lines (blank lines and lines starting with '#'
// skipped; a line without "=", with a bad key or, in the escaped form, a bad
// escape is reported with its number, skipped and counted in *refused); a
// damaged image imports nothing, nor does an input of more than
// NVRAM_IMPORT_MAX bytes. replace clears the keys first, in the same
// transaction. "-" is standard input / standard output. Export is 0 or -1.
inline constexpr std::size_t NVRAM_IMPORT_MAX = std::size_t{64} << 20;
int nvram_import_file(const char *path, bool replace, int *refused = nullptr);  // pairs loaded, or -1
int nvram_export_file(const char *path);
// The escaped text form: a first line "#nvram-text escaped", then one
// "key=value" line a key, sorted, with "\\", "\n", "\r", "\t" and "\xHH"
// (other control bytes) in values. Import reads it back exactly, where the
// plain "key=value" form of nvram show cannot carry a value with a line break.
int nvram_export_text(const char *path);

// Test and tool hook: forget the process's open environment (after fork).
void nvram_close(void);
