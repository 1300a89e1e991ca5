#pragma once
// The guard that keeps agents from making, removing or renaming entries in the folders that hold
// names programs outside the sandbox trust (the shells' start-up files, ssh's login files), while
// they change entries everywhere else. Landlock cannot refuse a single missing name, so the right
// to change entries goes, one rule each, to every folder beside the way down to those folders: as
// many rules as the home has folders. The hub builds that ruleset once and hands it to each
// launcher with a record of what it was built from; the launcher uses it only while that record
// still describes the disk, and otherwise builds its own.
//
// Shared by the hub and the launcher; kept free of every library but the standard one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vindo::sandbox {

// Path helpers the hub and the launcher share. "text: strerror" of errno.
std::string errno_text(const std::string& what);
// Whether `path` is `folder` or lies below it.
bool is_under(const std::string& path, const std::string& folder);
// The real location of a path; false with errno when it cannot be resolved.
bool canonical(const std::string& path, std::string& out);
// The folder holding `path` ("/" for a name at the root).
std::string folder_of(const std::string& path);

// What keeping the guarded names needs, as the disk is now.
struct GuardedNames {
    // Existing entries that are not links (path, is a folder): covered by a read-only view.
    std::vector<std::pair<std::string, bool>> kept;
    // Folders that, with every folder above them, cannot be moved aside.
    std::vector<std::string> pinned;
    // Folders in which no entry may be made, removed or renamed: where a guarded name is missing,
    // or is a symbolic link that could be removed and put back pointing elsewhere, and the nearest
    // existing one above a missing folder that should hold a guarded name (a folder made or moved
    // in there, writable inside, would become that folder within one command).
    std::vector<std::string> no_create;
};

// Adds what keeping `path` needs to `out`; links are followed to their target, kept the same way.
bool keep_guarded_name(const std::string& path, GuardedNames& out, std::string& error);

// A folder on the way to a guarded folder (or a guarded folder) as it was when it was last looked
// at: any entry made, removed or renamed in it, or the folder itself replaced, changes these.
struct FolderStamp {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t taken_ns = 0; // when these were read; kept by the builder only
    // The sub-folders (device, inode) given the right, sorted; kept by the builder only. A rule
    // holds the folder's inode for as long as the ruleset lives, so no other folder can come to
    // have that number meanwhile.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> granted;
};

// What a ruleset of the rights outside the guarded folders was built from.
struct OutsideRules {
    std::vector<std::string> no_create;
    std::vector<std::string> always; // folders granted whatever their ancestors' modes
    std::vector<FolderStamp> listed; // folders whose sub-folders got the right one by one
    std::vector<FolderStamp> unlistable; // folders on the way that could not be listed
};

std::string outside_rules_text(const OutsideRules& rules);
bool parse_outside_rules(const std::string& text, OutsideRules& out);

// Gives back the right to change entries everywhere but directly in the guarded folders (see the
// definition); `record`, when given, receives what the grants were made from.
bool allow_changing_entries_outside(const std::vector<std::string>& no_create, const std::vector<std::string>& always,
    int ruleset, std::string& error, OutsideRules* record);

// A ruleset handling only the changing of entries, with those rights given back outside the
// guarded folders of `names`, and the record of what it was built from. -1 without an error where
// nothing is guarded, where the kernel's Landlock is of no use, or where the record cannot say
// what it was built from.
int build_outside_rules(const std::vector<std::string>& names, const std::vector<std::string>& always,
    OutsideRules& record, std::string& error);

// Whether a ruleset built from `rules` still keeps entries from changing in the guarded folders of
// `names` (found just now): the same guarded folders, reached through the same folders (none
// replaced, so none of the folders the ruleset gave the right to lies on the way). It may give less
// than a walk now would (a folder made since in a listed folder lacks the right): that is for the
// builder to bring up to date. `why`, when given, says what differs.
bool outside_rules_hold(const OutsideRules& rules, const GuardedNames& names, std::string* why);

// Brings the ruleset `ruleset` built from `rules` up to what a walk now would give, for a command
// with the folders `always`: the sub-folders of each listed folder that changed and that have not
// had the right yet (made since) get it, and so do `always` folders not yet covered. The cost is a
// listing of each changed folder and a rule per new folder. False where only a new build will do (a folder on the way
// replaced, or one that can now be listed); `error` is then set only where the kernel refused.
// `rules` must hold for the guarded names now (`outside_rules_hold`).
bool refresh_outside_rules(OutsideRules& rules, int ruleset, const std::vector<std::string>& always, std::string& error,
    bool* added = nullptr);

// Gives the right again at `points` (the mount points before a change of the mounts and after it)
// in the ruleset `ruleset` built from `rules`: a folder beside the way that becomes a mount point,
// or stops being one, shows another folder at its path than the one its rule holds, and so does a
// folder granted always. Nothing else needs it: a mount on the way replaces a folder the record
// lists (`outside_rules_hold` tells), and one further down lies below a folder with the right. A
// folder on the way that a mount shows again beside it gets nothing. False with `error` when the
// kernel refuses a rule.
bool allow_changing_entries_at_mount_points(
    const OutsideRules& rules, const std::vector<std::string>& points, int ruleset, std::string& error);

// Gives `folder`, a folder the sandbox mounts anew in each command, the right a walk in the
// sandbox would have given it: where it lies directly in a listed folder. `ruleset` is the one
// built from `rules`. False with `error` when the kernel refuses the rule.
bool allow_changing_entries_in_new_folder(
    const OutsideRules& rules, const std::string& folder, int ruleset, std::string& error);
// Whether `allow_changing_entries_in_new_folder` gives `folder` a rule of its own.
bool new_folder_needs_rule(const OutsideRules& rules, const std::string& folder);
// Gives `folder` and everything below it the right to change entries in `ruleset`.
bool allow_changing_entries_in(int ruleset, const std::string& folder, std::string& error);
// Whether a folder the sandbox mounts anew lies where a ruleset built outside the sandbox cannot
// stand for a walk inside it: on the way to a guarded folder, or a guarded folder itself.
bool outside_rules_shadowed_by(const OutsideRules& rules, const std::string& folder);

// The agents' own temporary folder: a private folder of this user's in `tmp` (its real path), made
// where missing and kept between commands; empty where none can be had.
std::string agents_temporary_folder(const std::string& tmp);
// The temporary folder of one chat's commands: a private folder of its own in `own` (the agents'
// own folder), so that what one chat does to its folder (its modes, its fill) leaves every other
// chat's temporary files working; `own` itself where none can be had.
std::string chat_temporary_folder(const std::string& own, const std::string& chat_id);

// The Landlock ABI of this kernel, or 0 where its Landlock is of no use here: the first version
// refuses every rename and hard link between folders (the right to allow them came with the second).
long usable_landlock_abi();

} // namespace vindo::sandbox
