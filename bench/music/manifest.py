#!/usr/bin/env python3
"""Lists the recordings of unpacked Debian packages: one row per Ogg/WAV/FLAC file with its
package, version, path and licence. The licence is the one of the last DEP-5 'Files:' stanza of
the package's copyright file whose pattern matches the file (less leading folders, since source
and installed paths differ; '*' matches all), else the package's licences joined by '; '.

    manifest.py CACHE PACKAGE...   (CACHE/root/PACKAGE holds the unpacked package)
"""
import fnmatch
import os
import sys

AUDIO = (".ogg", ".wav", ".flac")


def stanzas(copyright_text):
    out, cur, key = [], {}, None
    for line in copyright_text.splitlines():
        if not line.strip():
            if cur:
                out.append(cur)
            cur, key = {}, None
        elif line[0] in " \t" and key:
            cur[key] += " " + line.strip()
        elif ":" in line:
            key, _, val = line.partition(":")
            key = key.strip().lower()
            cur[key] = val.strip()
    if cur:
        out.append(cur)
    return out


def licence_of(rel, table, fallback):
    best = None
    for patterns, lic in table:
        for pat in patterns:
            # Source paths differ from installed ones: the pattern less leading folders, but with
            # one folder at least, must match the end of the installed path.
            comps = pat.split("/")
            if pat == "*" or any(fnmatch.fnmatch("/" + rel, "*/" + "/".join(comps[i:])) for i in range(len(comps) - 1)):
                best = lic  # later stanzas override earlier ones, as DEP-5 says
    return best or fallback


def main():
    cache, packages = sys.argv[1], sys.argv[2:]
    print("package\tversion\tpath\tlicence")
    for p in packages:
        root = os.path.join(cache, "root", p)
        version = open(os.path.join(root, ".version")).read().strip()
        cfile = os.path.join(root, "usr/share/doc", p, "copyright")
        text = open(cfile, errors="replace").read() if os.path.exists(cfile) else ""
        table, licences = [], []
        for s in stanzas(text):
            lic = s.get("license", "").split(" ")[0] if s.get("license") else ""
            if lic and lic not in licences:
                licences.append(lic)
            if "files" in s and lic:
                table.append((s["files"].split(), lic))
        fallback = "; ".join(licences) or "see /usr/share/doc/%s/copyright" % p
        for d, _, files in sorted(os.walk(root)):
            for f in sorted(files):
                if f.lower().endswith(AUDIO):
                    rel = os.path.relpath(os.path.join(d, f), root)
                    print("\t".join([p, version, rel, licence_of(rel, table, fallback)]))


if __name__ == "__main__":
    main()
