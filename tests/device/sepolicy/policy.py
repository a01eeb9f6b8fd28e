"""The platform build's checks of a vendor policy fragment, against Android's platform policy.

Each step is the one the platform build runs for a folder named in BOARD_VENDOR_SEPOLICY_DIRS,
with the platform tree's file order and m4 defines:

  whole_policy    public, private, vendor and the fragment, every neverallow: the binary policy
  vendor_view     public, reqd_mask, vendor and the fragment, as the vendor side sees them: a
                  platform-private type is unknown here
  file_contexts   the platform's and the fragment's file_contexts, compiled against the policy

Every step raises PolicyRefused with the tool's own message when the tool refuses its input.
"""

import glob
import hashlib
import os
import subprocess
import threading

# The kinds of policy file, in the order they are concatenated.
FILE_KINDS = (
    "security_classes initial_sids access_vectors global_macros neverallow_macros mls_macros "
    "mls_decl mls policy_capabilities te_macros attributes ioctl_defines ioctl_macros *.te "
    "roles_decl roles users initial_sid_contexts fs_use genfs_contexts port_contexts"
).split()

M4_DEFINES = {
    "mls_num_sens": "1",
    "mls_num_cats": "1024",
    "target_build_variant": "user",
    "target_with_dexpreopt": "true",
    "target_arch": "arm64",
    "target_with_asan": "false",
    "target_with_native_coverage": "false",
    "target_full_treble": "true",
    "target_compatible_property": "true",
    "target_treble_sysprop_neverallow": "true",
    "target_enforce_sysprop_owner": "true",
    "target_exclude_build_test": "false",
    "target_requires_insecure_execmem_for_swiftshader": "false",
    "target_enforce_debugfs_restriction": "true",
}

# The policy version the API-32 platform builds.
POLICY_VERSION = "30"


# Binary policies already built, by the digest of their policy.conf: the same text is the same
# policy, so a copy of a fragment that differs in file_contexts alone reuses it.
_built = {}
_built_lock = threading.Lock()


class PolicyRefused(Exception):
    """A step refused its input; the message is the tool's."""


def _run(command, what, stdout=subprocess.PIPE):
    result = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise PolicyRefused(f"{what}: {result.stderr.strip() or result.stdout.strip()}")


def _followed(path):
    """The file a path stands for. The platform keeps four of reqd_mask's files as symbolic links into
    private/; a tree copied without links holds each as a text file naming its target instead,
    and m4 would take the name for policy text. Such a stand-in is followed like the link."""
    if os.path.getsize(path) < 256:
        with open(path, encoding="utf-8", errors="replace") as f:
            target = f.read()
        if target.startswith("../") and not any(c.isspace() for c in target):
            linked = os.path.join(os.path.dirname(path), target)
            if os.path.isfile(linked):
                return linked
    return path


def _files(folders):
    """Every policy file of the folders, kind by kind, each folder's matches sorted byte-wise."""
    files = []
    for kind in FILE_KINDS:
        for folder in folders:
            matches = glob.glob(os.path.join(glob.escape(folder), kind))
            files.extend(_followed(match) for match in sorted(matches, key=os.fsencode))
    return files


def _m4(inputs, output):
    defines = [f"-D{name}={value}" for name, value in M4_DEFINES.items()]
    # m4's own -o names the file for its errors: the text goes to standard output.
    with open(output, "w") as out:
        _run(["m4", "--fatal-warnings", "-s", *defines, *inputs], "m4", stdout=out)


def whole_policy(platform, fragment, work):
    """The binary policy of the platform and the fragment; returns its path."""
    folders = [os.path.join(platform, side) for side in ("public", "private", "vendor")]
    conf = os.path.join(work, "policy.conf")
    binary = os.path.join(work, "sepolicy")
    _m4(_files(folders + [fragment]), conf)
    with open(conf, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with _built_lock:
        if digest in _built:
            return _built[digest]
    _run(["checkpolicy", "-M", "-c", POLICY_VERSION, "-o", binary, conf], "checkpolicy")
    with _built_lock:
        _built[digest] = binary
    return binary


def vendor_view(platform, fragment, work):
    """The vendor side's CIL: what a vendor fragment may name; returns its path."""
    folders = [os.path.join(platform, side) for side in ("public", "reqd_mask", "vendor")]
    conf = os.path.join(work, "vendor_policy.conf")
    cil = os.path.join(work, "vendor_policy.cil")
    _m4(_files(folders + [fragment]), conf)
    _run(["checkpolicy", "-C", "-M", "-c", POLICY_VERSION, "-o", cil, conf], "checkpolicy -C")
    return cil


def file_contexts(platform, fragment, binary, work):
    """The compiled file contexts of the platform and the fragment; returns their path."""
    sources = [os.path.join(platform, "private", "file_contexts"),
               os.path.join(platform, "vendor", "file_contexts"),
               os.path.join(fragment, "file_contexts")]
    text = os.path.join(work, "file_contexts")
    _m4(sources, text)
    _run(["sefcontext_compile", "-p", binary, "-o", text + ".bin", text], "sefcontext_compile")
    return text + ".bin"


def build(platform, fragment, work):
    """All three steps, as the platform build runs them; returns (binary policy, file contexts).

    The vendor view goes first: it takes a fraction of the whole policy's time, and what it
    refuses (a platform-private type) the whole policy would accept."""
    vendor_view(platform, fragment, work)
    binary = whole_policy(platform, fragment, work)
    return binary, file_contexts(platform, fragment, binary, work)
