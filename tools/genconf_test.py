#!/usr/bin/python3
"""The generator accepts the real schema descriptions and rejects broken
ones with a message naming the fault. Usage: genconf_test.py GENCONF DIR"""

import glob
import os
import subprocess
import sys
import tempfile


def run(genconf, files, out):
    return subprocess.run(["/usr/bin/python3", genconf, "--out", out] + files,
                          capture_output=True, text=True)


def main():
    genconf, src = sys.argv[1], sys.argv[2]
    originals = {os.path.basename(p): open(p, encoding="utf-8").read()
                 for p in sorted(glob.glob(os.path.join(src, "*.schema")))}
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def attempt(edits):
            d = tempfile.mkdtemp(dir=tmp)
            paths = []
            for name, text in originals.items():
                for fname, old, new in edits:
                    if fname == name:
                        if old not in text:
                            raise SystemExit("test fixture out of date: %r not in %s" % (old, name))
                        text = text.replace(old, new, 1)
                p = os.path.join(d, name)
                with open(p, "w", encoding="utf-8") as f:
                    f.write(text)
                paths.append(p)
            return run(genconf, paths, os.path.join(d, "out"))

        r = attempt([])
        if r.returncode != 0:
            failures.append("the real descriptions are rejected:\n" + r.stderr)

        # (what is broken, edits, text the message must hold)
        cases = [
            ("overlapping members", [("QN4CFG.schema", "  100 gre_server_cfg ", "  98  gre_server_cfg ")],
             "overlaps"),
            ("descending offsets", [("PPPCFG.schema", "  4   type ", "  0   type ")], "overlaps"),
            ("width of a type", [("QN4CFG.schema", "  96  mtu                                                  UINT        4 ",
                                  "  96  mtu                                                  UINT        2 ")],
             "UINT is 4 bytes wide"),
            ("misaligned member", [("QN4CFG.schema", "  24 eid_prefixlen  USHORT  2   2",
                                    "  25 eid_prefixlen  USHORT  2   2")], "not aligned"),
            ("record size", [("QN4CFG.schema", "record route STRUCT 28", "record route STRUCT 32")],
             "record route is 32 bytes"),
            ("embedded size", [("QN4CFG.schema", "  136 etherencapcfg                                        STRUCT      40 ",
                                "  136 etherencapcfg                                        STRUCT      36 ")],
             "embeds dslencap_ether_cfg of 40 bytes in 36"),
            ("unknown record type", [("QN4CFG.schema", "   3   lispdiv_config", "   3   lispdiv_cfg")],
             "lispdiv_cfg is not visible"),
            ("type not visible through includes", [("VPNCFG.schema", "include VPNCFGTYPES", "")],
             "connipid is not visible"),
            ("unknown enumeration", [("PPPCFG.schema", "pppcfg_coso\n", "pppcfg_cosa\n")],
             "enumeration pppcfg_cosa is not visible"),
            ("NEXT member not the list link", [("QN4CFG.schema", "record route STRUCT 28 link=next",
                                               "record route STRUCT 28")],
             "no list link"),
            ("list link not NEXT", [("VPNCFGTYPES.schema", "link=dummy", "link=valid")],
             "is a BOOL, not NEXT"),
            ("union variant without value", [("VPNCFGTYPES.schema", "  4  fqdn              PWSTRING  4   0                  variant=2",
                                              "  4  fqdn              PWSTRING  4   0")],
             "without variant value"),
            ("record count", [("QN4CFG.schema", "record dhcpgeneric STRUCT\n", "")],
             "has 122 record types"),
            ("variants at different offsets", [("VPNCFGTYPES.schema", "  4  key_id ", "  8  key_id ")],
             "variant key_id at 8"),
            ("enum constant twice", [("VPNCFG.schema", "  conntype_wg = 4", "  wg_mtu_mode_custom = 4")],
             "enum constant wg_mtu_mode_custom is defined twice"),
            ("unknown include", [("VPNCFG.schema", "include VPNCFGTYPES", "include VPNCFGTYPE")],
             "includes unknown schema VPNCFGTYPE"),
            ("section count", [("VPNCFG.schema", "record vpncfg TOPSECTION", "record vpncfg STRUCT")],
             "has 0 sections"),
        ]
        for what, edits, needle in cases:
            r = attempt(edits)
            if r.returncode == 0:
                failures.append("%s: accepted" % what)
            elif needle not in r.stderr:
                failures.append("%s: message lacks %r:\n%s" % (what, needle, r.stderr))
    for f in failures:
        print("FAIL " + f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
