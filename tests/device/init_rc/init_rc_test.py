"""pelk.rc, as far as a host can check it: Debian has no init verifier, so this test holds the
file to the commands, arguments and triggers init knows, and to the user and group names
Android's ids give, then shows that broken copies of it are refused.

The file checked is the one Android.bp installs (libpelk's init_rc), and it must make the
library's store directory (NV_STORE_DIR of include/pelk.h) with a mode, a user and a group.
"""

import argparse
import os
import re
import sys

# The event triggers of Android's init.rc, in the order they fire; a property trigger is
# "property:NAME=VALUE" and may be joined with "&&" to one event.
EVENTS = ["early-init", "init", "late-init", "early-fs", "fs", "post-fs", "late-fs",
          "post-fs-data", "zygote-start", "firmware_mounts_complete", "early-boot", "boot",
          "charger", "shutdown"]
PROPERTY_TRIGGER = re.compile(r"^property:[A-Za-z0-9_.\-]+=\S+$")

# What a name in an Android ids header stands for when it is not an account: ranges and offsets.
NOT_ACCOUNTS = re.compile(r"_(START|END|OFFSET)$|^(APP|USER)$")


def android_accounts(header):
    """The user and group names Android's passwd and group give: each AID_NAME, as name."""
    with open(header) as f:
        names = re.findall(r"^#define AID_(\w+)\s+\d+", f.read(), re.M)
    return {name.lower() for name in names if not NOT_ACCOUNTS.search(name)}


def check_mode(value):
    if not re.fullmatch(r"0?[0-7]{3}", value):
        return f"mode {value} is not an octal mode"
    if int(value, 8) & 0o300 != 0o300:
        return f"mode {value} doesn't let the owner create files in the directory"
    return None


# init's commands used here: name -> the kinds of its arguments, the optional ones last after
# "|"; "path..." takes one or more paths.
COMMANDS = {
    "mkdir": "path|mode user group",
    "chown": "user group path",
    "chmod": "mode path",
    "restorecon": "path...",
    "restorecon_recursive": "path...",
}


def check_arguments(command, arguments, accounts):
    """Problems with one command's arguments, as messages."""
    required, _, optional = COMMANDS[command].partition("|")
    kinds = required.split() + optional.split()
    if kinds[-1].endswith("..."):
        kinds[-1] = kinds[-1][:-3]
        kinds += [kinds[-1]] * max(0, len(arguments) - len(kinds))
    if len(arguments) < len(required.split()):
        return [f"{command} needs {required}, got: {' '.join(arguments) or 'nothing'}"]
    if len(arguments) > len(kinds):
        return [f"{command} takes at most {len(kinds)} arguments, got {len(arguments)}"]
    problems = []
    for kind, value in zip(kinds, arguments):
        if kind == "path" and (not value.startswith("/") or "/../" in value + "/"):
            problems.append(f"{command}: {value} is not an absolute path")
        elif kind == "mode" and check_mode(value):
            problems.append(f"{command}: {check_mode(value)}")
        elif kind in ("user", "group") and value not in accounts:
            problems.append(f"{command}: {kind} {value} is not among Android's ids")
    return problems


def check_trigger(trigger):
    parts = [part.strip() for part in trigger.split("&&")]
    events = [part for part in parts if not part.startswith("property:")]
    problems = [f"unknown trigger {event}" for event in events if event not in EVENTS]
    problems += [f"malformed property trigger {part}" for part in parts
                 if part.startswith("property:") and not PROPERTY_TRIGGER.match(part)]
    if len(events) > 1:
        problems.append(f"more than one event in 'on {trigger}'")
    return problems


def check_rc(text, accounts, store_dir):
    """Every problem found in an rc file's text, as messages; none for a sound one."""
    problems = []
    section = None
    store_made = False
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        where = f"line {number}: "
        if words[0] == "on":
            section = " ".join(words[1:])
            problems += [where + p for p in check_trigger(section)] if words[1:] else [
                where + "'on' without a trigger"]
        elif words[0] in ("service", "import"):
            problems.append(where + f"{words[0]} sections are not used by libpelk")
        elif section is None:
            problems.append(where + f"command outside a section: {words[0]}")
        elif words[0] not in COMMANDS:
            problems.append(where + f"unknown command {words[0]}")
        else:
            problems += [where + p for p in check_arguments(words[0], words[1:], accounts)]
            if words[0] == "mkdir" and words[1:2] == [store_dir]:
                if len(words) != 5:
                    problems.append(where + f"mkdir of {store_dir} needs a mode, user and group")
                store_made = True
    if not store_made:
        problems.append(f"no mkdir of the store directory {store_dir}")
    return problems


# Broken copies: name | text replaced | replacement | what the refusal names.
BROKEN_COPIES = [
    ("unknown_command", "    mkdir ", "    makedir ", r"unknown command makedir"),
    ("unknown_trigger", "on post-fs-data", "on post-fs-dat", r"unknown trigger post-fs-dat"),
    ("two_events", "on post-fs-data", "on post-fs-data && boot", r"more than one event"),
    ("unknown_user", "0770 bluetooth bluetooth", "0770 bt bluetooth",
     r"user bt is not among Android's ids"),
    ("unknown_group", "0770 bluetooth bluetooth", "0770 bluetooth bt",
     r"group bt is not among Android's ids"),
    ("mode_not_octal", "bluetooth 0770 ", "bluetooth 0780 ", r"mode 0780 is not an octal mode"),
    ("mode_owner_cannot_write", "bluetooth 0770 ", "bluetooth 0570 ", r"mode 0570 doesn't let the owner"),
    ("no_owner", " 0770 bluetooth bluetooth", " 0770", r"needs a mode, user and group"),
    ("extra_argument", "bluetooth bluetooth", "bluetooth bluetooth bluetooth",
     r"takes at most 4 arguments"),
    ("other_directory", "mkdir /mnt/vendor/persist/bluetooth ", "mkdir /mnt/vendor/persist/bt ",
     r"no mkdir of the store directory"),
    ("relative_path", "mkdir /mnt/", "mkdir mnt/", r"mnt/vendor/persist/bluetooth is not an"),
    ("outside_a_section", "on post-fs-data\n", "", r"command outside a section: mkdir"),
]


def rc_of(android_bp):
    """The one rc file that Android.bp's init_rc names, as a path."""
    with open(android_bp) as f:
        bp = re.sub(r"//[^\n]*", "", f.read())
    match = re.search(r"\binit_rc:\s*\[([^\]]*)\]", bp)
    files = re.findall(r'"([^"]*)"', match.group(1)) if match else []
    if len(files) != 1:
        sys.exit(f"{android_bp}: init_rc names {files or 'nothing'}, not the one rc file")
    return os.path.join(os.path.dirname(android_bp), files[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--android-bp", required=True)
    parser.add_argument("--header", required=True, help="include/pelk.h")
    parser.add_argument("--ids", required=True, help="android_filesystem_config.h")
    args = parser.parse_args()
    if not os.path.isfile(args.ids):
        sys.exit(f"no Android ids header at {args.ids} "
                 "(Debian: android-platform-system-core-headers)")
    accounts = android_accounts(args.ids)
    with open(args.header) as f:
        store_dir = re.search(r'#define NV_STORE_DIR "([^"]*)"', f.read()).group(1)
    rc = rc_of(args.android_bp)
    with open(rc) as f:
        text = f.read()

    failures = 0
    problems = check_rc(text, accounts, store_dir)
    print(("ok:   " if not problems else "FAIL: ") + f"{os.path.basename(rc)} passes")
    for problem in problems:
        print("      " + problem)
    failures += bool(problems)
    for name, old, new, pattern in BROKEN_COPIES:
        if old not in text:
            sys.exit(f"broken copy {name}: '{old}' is not in {rc}")
        problems = check_rc(text.replace(old, new, 1), accounts, store_dir)
        refused = any(re.search(pattern, problem) for problem in problems)
        print(("ok:   " if refused else "FAIL: ") + f"broken copy {name} is refused")
        print("      " + ("; ".join(problems) or "it was accepted"))
        failures += not refused
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
