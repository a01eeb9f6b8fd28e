"""The vendor policy fragment in sepolicy/, built into Android's platform policy as the platform
build builds a vendor folder, and what the built policy lets each domain do.

  1. The fragment passes every step (policy.py), and broken copies of it are each refused.
  2. The Bluetooth HAL may do exactly what the library does: the permissions follow from the
     system calls of tests/binary/syscalls/budget.txt, which pelk_syscall_tests holds the library
     to.
  3. The fragment grants nothing to any other domain; no app, shell, system_server or the system
     Bluetooth app may touch the store; vendor_init may run pelk.rc's commands.
  4. The store's directory and file get the fragment's label; everything around them keeps its own.

The policy built without the fragment is the reference for what the fragment adds, and a
faulty copy of the fragment, which the platform build accepts, shows each proof failing it.
"""

import argparse
import concurrent.futures
import functools
import os
import re
import shutil
import subprocess
import sys

try:
    import setools
except ImportError:
    sys.exit(f"{sys.executable} has no setools module (Debian: python3-setools)")

import policy

TOOLS = {"m4": "m4", "checkpolicy": "checkpolicy", "sefcontext_compile": "selinux-utils",
         "selabel_lookup": "selinux-utils"}

HAL = "hal_bluetooth_default"

# What each call of the budget needs of the file or directory it acts on. A call missing here
# fails the test: a new call in the budget means a new line, with the permission it needs.
CALL_PERMISSIONS = {
    "fstat": {"getattr"},
    "read": {"read"},
    "pread64": {"read"},
    "write": {"write"},
    "ftruncate": {"write"},
    # Giving the file to bluetooth:bluetooth. The HAL runs as bluetooth, so this is its own user
    # and group, which needs no chown capability.
    "fchown": {"setattr"},
    "fsync": set(),
    "fdatasync": set(),
    "close": set(),
}
# Calls that act on the process alone: the mask, and the file-size limit read (glibc's getrlimit is
# prlimit64 on the calling process, which the kernel checks only for another process).
PROCESS_CALLS = {"umask", "prlimit64", "getrlimit"}

OPEN_ACCESS = {"O_RDONLY": {"read"}, "O_WRONLY": {"write"}, "O_RDWR": {"read", "write"}}

# Domains that may touch the store besides the HAL: the platform lets them make and relabel any
# file_type outside its own, which pelk.rc's mkdir (and a restorecon_recursive) needs.
PLATFORM_MAKERS = {"init", "vendor_init"}
# Who must never reach the store: every app domain, and these.
KEPT_OUT = {"shell", "system_server", "bluetooth"}

# Paths beside the store's directory, which the fragment must leave to the platform's label.
NEIGHBOURS = ["/mnt/vendor/persist/bluetooth_other", "/mnt/vendor/persist/other"]

# Broken copies of the fragment: name | file | text replaced | replacement | what the refusal says.
# An empty text to replace appends the replacement.
BROKEN_COPIES = [
    ("syntax_error", "hal_bluetooth_default.te",
     "", "allow hal_bluetooth_default vendor_pelk_file:file read\n", r"syntax error"),
    ("unknown_type", "hal_bluetooth_default.te",
     "vendor_pelk_file:file", "vendor_pelk_files:file", r"unknown type vendor_pelk_files"),
    # Step 1 knows the type; the vendor side's view doesn't.
    ("platform_private_type", "hal_bluetooth_default.te",
     "", "dontaudit hal_bluetooth_default gsi_persistent_data_file:dir search;\n",
     r"^checkpolicy -C: .*unknown type gsi_persistent_data_file"),
    # The obvious first try, and a neverallow of public/domain.te: it would also let every domain
    # read the store.
    ("vendor_file_type", "file.te",
     "type vendor_pelk_file, file_type;", "type vendor_pelk_file, file_type, vendor_file_type;",
     r"neverallow on line \d+ of \S*public/domain\.te .*violated by allow hal_bluetooth_default "
     r"vendor_pelk_file"),
    # The platform's own Bluetooth app may not reach /mnt/vendor at all.
    ("system_app_on_persist", "hal_bluetooth_default.te",
     "", "allow bluetooth mnt_vendor_file:dir search;\n",
     r"neverallow on line \d+ of \S*public/domain\.te .*violated by allow bluetooth "
     r"mnt_vendor_file:dir"),
    ("file_context_unknown_type", "file_contexts",
     ":vendor_pelk_file:", ":vendor_pelk_files:",
     r"has invalid context u:object_r:vendor_pelk_files:s0$"),
    ("file_context_without_level", "file_contexts",
     "vendor_pelk_file:s0", "vendor_pelk_file",
     r"MLS is enabled, but no MLS context found.*has invalid context u:object_r:vendor_pelk_file$"),
]


# A copy that the platform build accepts but that grants too much or too little: changes, as
# (file, text replaced, replacement), and the proofs that must fail it, one for each change.
FAULTY_COPIES = [
    ("faulty", [
        ("hal_bluetooth_default.te", "getattr setattr }", "getattr setattr unlink }"),
        ("hal_bluetooth_default.te", "mnt_vendor_file:dir search;", "mnt_vendor_file:dir write;"),
        ("hal_bluetooth_default.te", "", "allow hal_wifi_default vendor_pelk_file:file read;\n"),
        ("hal_bluetooth_default.te", "", "allow bluetooth vendor_pelk_file:file read;\n"),
        ("file_contexts", "bluetooth(/.*)?", "bluetooth.*"),
    ], [
        r"may do on vendor_pelk_file exactly what the library does",
        r"may dir \{ search \} mnt_vendor_file",
        r"grants nothing else",
        r"^only hal_bluetooth_default",
        r"^bluetooth may not touch",
        r"bluetooth_other keeps the platform's label",
    ]),
]


class Checks:
    def __init__(self, quiet=False):
        self.quiet = quiet
        self.failed = []

    def expect(self, ok, what, detail=""):
        """Reports a check; the detail is shown when it fails."""
        if not ok:
            self.failed.append(what)
        if self.quiet:
            return
        print(("ok:   " if ok else "FAIL: ") + what)
        if detail and not ok:
            print("      " + detail)


# --- Builds ------------------------------------------------------------------------------------


def build_copy(platform, fragment, work, name, changes=()):
    """Builds a copy of the fragment in work/name, changed by each (file, old, new): old replaced
    by new, or new appended for an empty old."""
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    copy = os.path.join(folder, "fragment")
    if fragment is None:
        os.makedirs(copy)
        open(os.path.join(copy, "file_contexts"), "w").close()
    else:
        shutil.copytree(fragment, copy)
    for file, old, new in changes:
        path = os.path.join(copy, file)
        with open(path) as f:
            text = f.read()
        if old and old not in text:
            raise RuntimeError(f"broken copy {name}: '{old}' is not in {file}")
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1) if old else text + new)
    return policy.build(platform, copy, folder)


def build_all(args):
    """The fragment, the platform alone and every broken copy, side by side. A broken copy that
    changes file_contexts only has the fragment's policy: it is built once, and then reused."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(BROKEN_COPIES) + 2) as pool:
        def submit(name, fragment, changes=()):
            return pool.submit(build_copy, args.platform, fragment, args.work, name, changes)

        fragment = submit("fragment", args.fragment)
        platform = submit("platform", None)
        faulty = {name: submit(name, args.fragment, changes) for name, changes, _ in FAULTY_COPIES}
        broken = {}
        for case in BROKEN_COPIES:
            if case[1] != "file_contexts":
                broken[case[0]] = submit(case[0], args.fragment, [case[1:4]])
        fragment.exception()  # waits for the fragment's policy
        for case in BROKEN_COPIES:
            if case[1] == "file_contexts":
                broken[case[0]] = submit(case[0], args.fragment, [case[1:4]])
        return fragment, platform, broken, faulty


def refusals(checks, broken):
    for name, _, _, _, pattern in BROKEN_COPIES:
        error = broken[name].exception()
        if error is None:
            checks.expect(False, f"broken copy {name} is refused", "it was accepted")
        elif not isinstance(error, policy.PolicyRefused):
            raise error
        else:
            message = str(error)
            refused = re.search(pattern, message, re.S | re.M) is not None
            checks.expect(refused, f"broken copy {name} is refused",
                          f"not with /{pattern}/:\n{message}")
            if refused:
                print("      " + message.splitlines()[0])


# --- What the library does, from its system-call budget ----------------------------------------


def ancestors(path):
    """Every directory a lookup of path searches, from the root."""
    parts = path.strip("/").split("/")
    return ["/"] + ["/" + "/".join(parts[:i]) for i in range(1, len(parts))]


# The account databases glibc's lookups open, which the budget lists to show each lookup. They
# are the C library's, not the library's: bionic answers "bluetooth" from its built-in ids.
ACCOUNT_DATABASES = {"/etc/passwd", "/etc/group"}


def budget_needs(budget):
    """{(path, class): permissions} for every call that budget.txt lists."""
    needs = {}

    def need(path, tclass, perms):
        needs.setdefault((path, tclass), set()).update(perms)

    call = re.compile(r"^(\w+)\((.*)\) = (.*)$")
    opened = {}  # the descriptor's name in the budget (FD, DIRFD): its path and class
    with open(budget) as f:
        for line in f:
            line = line.strip()
            match = call.match(line)
            if not match:
                continue
            name, arguments = match.group(1), match.group(2)
            path = re.search(r'"([^"]*)"', arguments) if name == "openat" else None
            if path and path.group(1) in ACCOUNT_DATABASES:
                continue
            if name == "openat":
                path = path.group(1)
                flags = arguments.split(", ")[2].split("|")
                for directory in ancestors(path):
                    need(directory, "dir", {"search"})
                access = [OPEN_ACCESS[flag] for flag in flags if flag in OPEN_ACCESS]
                tclass = "dir" if "O_DIRECTORY" in flags else "file"
                need(path, tclass, {"open"}.union(*access))
                if "O_CREAT" in flags:
                    need(os.path.dirname(path), "dir", {"write", "add_name"})
                    need(path, "file", {"create"})
                opened[match.group(3)] = (path, tclass)
            elif name in CALL_PERMISSIONS:
                descriptor = arguments.split(", ")[0]
                if descriptor not in opened:
                    raise RuntimeError(f"budget.txt: {name} not on the store's descriptor: {line}")
                need(*opened[descriptor], CALL_PERMISSIONS[name])
            elif name not in PROCESS_CALLS:
                raise RuntimeError(f"budget.txt lists {name}, which this test can't map to "
                                   "permissions: add it to CALL_PERMISSIONS")
    return needs


def rc_needs(rc, store_type, label):
    """{(type, class): permissions} vendor_init needs for pelk.rc's mkdir and a restorecon of it."""
    needs = {}
    with open(rc) as f:
        for line in f:
            words = line.split()
            if words[:1] == ["mkdir"]:
                path = words[1]
                parent = label(os.path.dirname(path))
                for directory in ancestors(path):
                    needs.setdefault((label(directory), "dir"), set()).add("search")
                needs.setdefault((parent, "dir"), set()).update({"write", "add_name"})
                needs.setdefault((label(path), "dir"), set()).update(
                    {"create", "getattr", "setattr"})
                # restorecon_recursive of a directory made earlier under its parent's label.
                for tclass in ("dir", "file"):
                    needs.setdefault((parent, tclass), set()).add("relabelfrom")
                    needs.setdefault((store_type, tclass), set()).add("relabelto")
    return needs


# --- The built policy --------------------------------------------------------------------------


class Access:
    """What the allow rules of a policy let each domain do on a type, attributes expanded: one
    pass over the rules for each type asked about."""

    def __init__(self, pol):
        self.pol = pol
        self.by_target = {}

    def of(self, target):
        """{domain: {class: permissions}} for every domain that may touch target."""
        if target not in self.by_target:
            access = {}
            query = setools.TERuleQuery(self.pol, ruletype=[setools.TERuletype.allow],
                                        target=target)
            for rule in query.results():
                for domain in rule.source.expand():
                    perms = access.setdefault(str(domain), {})
                    perms.setdefault(str(rule.tclass), set()).update(rule.perms)
            self.by_target[target] = access
        return self.by_target[target]

    def allowed(self, source, target):
        """{class: permissions} that source may do on target."""
        return self.of(target).get(source, {})


def rule_tuples(pol):
    tuples = set()
    for rule in pol.terules():
        if rule.ruletype == setools.TERuletype.allow:
            for perm in rule.perms:
                tuples.add((str(rule.source), str(rule.target), str(rule.tclass), perm))
    return tuples


@functools.lru_cache(maxsize=None)
def lookup(file_contexts, path):
    """The type that compiled file contexts give a path."""
    result = subprocess.run(["selabel_lookup", "-b", "file", "-f", file_contexts, "-k", path],
                            capture_output=True, text=True, check=True)
    return result.stdout.split()[-1].split(":")[2]


def format_perms(perms):
    return "; ".join(f"{c} {{ {' '.join(sorted(p))} }}" for c, p in sorted(perms.items()) if p)


def prove(checks, args, fragment, platform):
    pol = setools.SELinuxPolicy(fragment[0])
    reference = setools.SELinuxPolicy(platform[0])
    access = Access(pol)

    new_types = {str(t) for t in pol.types()} - {str(t) for t in reference.types()}
    checks.expect(len(new_types) == 1, "the fragment declares one type, the store's",
                  f"new types: {sorted(new_types)}")
    if len(new_types) != 1:
        return
    store_type = new_types.pop()

    def label(path):
        return lookup(fragment[1], path)

    # Labels: the store's directory and file get the new type, all around them their own.
    with open(args.header) as f:
        header = f.read()
    directory = re.search(r'#define NV_STORE_DIR "([^"]*)"', header).group(1)
    store = directory + "/" + re.search(r'#define NV_STORE_FILE "([^"]*)"', header).group(1)
    for path in (directory, store):
        checks.expect(label(path) == store_type, f"{path} is labelled {store_type}", label(path))
    for path in ancestors(directory) + NEIGHBOURS:
        own = lookup(platform[1], path)
        checks.expect(label(path) == own, f"{path} keeps the platform's label {own}", label(path))

    # The HAL: exactly what the budget needs on the store, at least that on the way to it.
    needs = {}
    for (path, tclass), perms in budget_needs(args.budget).items():
        needs.setdefault(label(path), {}).setdefault(tclass, set()).update(perms)
    for target, perms in sorted(needs.items()):
        has = access.allowed(HAL, target)
        if target == store_type:
            checks.expect(has == perms, f"{HAL} may do on {target} exactly what the library does",
                          f"allowed: {format_perms(has)}; the library: {format_perms(perms)}")
        else:
            missing = {c: p - has.get(c, set()) for c, p in perms.items()}
            checks.expect(not any(missing.values()), f"{HAL} may {format_perms(perms)} {target}",
                          f"missing: {format_perms(missing)}")

    # What the fragment adds, beyond the store's own type: the HAL's needs and nothing else.
    added = rule_tuples(pol) - rule_tuples(reference)
    beyond = sorted(r for r in added if r[1] != store_type
                    and not (r[0] == HAL and r[3] in needs.get(r[1], {}).get(r[2], ())))
    checks.expect(not beyond, "the fragment grants nothing else on the platform's types",
                  "\n      ".join(f"allow {s} {t}:{c} {p}" for s, t, c, p in beyond))

    # Who may touch the store at all.
    domains = set(access.of(store_type))
    checks.expect(domains == {HAL} | PLATFORM_MAKERS,
                  f"only {HAL} and {', '.join(sorted(PLATFORM_MAKERS))} may touch {store_type}",
                  f"found: {sorted(domains)}")
    apps = {str(t) for t in pol.lookup_typeattr("appdomain").expand()}
    for domain in sorted(apps | KEPT_OUT):
        pol.lookup_type(domain)  # a misspelt name must not pass unseen
        has = access.allowed(domain, store_type)
        checks.expect(not has, f"{domain} may not touch {store_type}", format_perms(has))
    checks.expect(len(apps) > 10, "the app domains are found", f"{len(apps)} of them")

    # vendor_init runs pelk.rc.
    for (target, tclass), perms in sorted(rc_needs(args.rc, store_type, label).items()):
        has = access.allowed("vendor_init", target).get(tclass, set())
        checks.expect(perms <= has, f"vendor_init may {tclass} {{ {' '.join(sorted(perms))} }} "
                      f"{target} for pelk.rc", f"missing: {sorted(perms - has)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("platform", "fragment", "budget", "header", "rc", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(args.platform, "public", "te_macros")):
        sys.exit(f"no platform policy at {args.platform} (PELK_PLATFORM_SEPOLICY)")
    # Debian installs sefcontext_compile and selabel_lookup in /usr/sbin, which a user's PATH
    # may lack.
    os.environ["PATH"] = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    missing = {tool: package for tool, package in TOOLS.items() if not shutil.which(tool)}
    if missing:
        sys.exit(f"missing {', '.join(missing)} (Debian: {' '.join(set(missing.values()))})")
    os.makedirs(args.work, exist_ok=True)

    checks = Checks()
    fragment, platform, broken, faulty = build_all(args)
    try:
        built = fragment.result()
        checks.expect(True, "the fragment passes every step of the platform build")
    except policy.PolicyRefused as error:
        checks.expect(False, "the fragment passes every step of the platform build", str(error))
        built = None
    refusals(checks, broken)
    if built:
        prove(checks, args, built, platform.result())
    for name, _, failing in FAULTY_COPIES:
        error = faulty[name].exception()
        checks.expect(error is None, f"{name} copy passes the platform build", str(error))
        if error:
            continue
        proofs = Checks(quiet=True)
        prove(proofs, args, faulty[name].result(), platform.result())
        for pattern in failing:
            checks.expect(any(re.search(pattern, what) for what in proofs.failed),
                          f"{name} copy fails the proof /{pattern}/",
                          f"it fails only: {proofs.failed}")
    print(f"{len(checks.failed)} failed" if checks.failed else "all passed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
