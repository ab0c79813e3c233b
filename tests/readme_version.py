"""Every version of dustr that README.md names is the one CMakeLists.txt's
project() states (README.md is read as it stands, on GitHub: it is not
configured from it). A version is named as the program prints it
("dustr 2.2.2", the Windows title's "Ver.2.2.2") or in a package's name
("dustr_2.2.2_amd64.deb", "dustr-mpi_2.2.2_amd64.deb",
"dustr-2.2.2-Linux.tar.gz").

    python3 readme_version.py VERSION README.md
"""

import re
import sys

NAMED = re.compile(r"\b(?:dustr(?:-mpi)?[ _-]|Ver\.)(\d+(?:\.\d+)+)")


def main():
    version, readme = sys.argv[1], sys.argv[2]
    found, wrong = 0, []
    with open(readme, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for named in NAMED.finditer(line):
                found += 1
                if named.group(1) != version:
                    wrong.append("FAIL  README.md:%d names %s, not %s"
                                 % (number, named.group(0), version))
    for line in wrong:
        print(line)
    if found == 0:
        print("FAIL  README.md names no version of dustr")
    print("%d versions named, %d not %s" % (found, len(wrong), version))
    sys.exit(1 if wrong or found == 0 else 0)


if __name__ == "__main__":
    main()
