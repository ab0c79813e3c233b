"""Times dustr-mpi on simulated client nodes of a parallel file system, as
ratios read in one run: each client a mount namespace of its own with a
FUSE pass-through of one shared directory that waits a round trip on every
request and lets only so many be under way (a metadata server's limits on
one client). The simulation's client.sh and latfs.c are given by path;
they are not part of dustr.

    python3 bench/cluster.py BUILD_DIR --client CLIENT_SH [--rounds N]
        [--ranks 1,2,4] [--inflight 8] [--latency-us 1000] [--drm DRM]

On an all-empty tree of 4,681 directories (8 x 8 x 8 x 8 below the top,
made fresh for every timed run on the server's side), round after round:
- dustr -j16 on one client, and the time mpirun takes to start and end a
  program that only initialises and finalises MPI on K clients;
- the tree split by hand: K clients at once, each running dustr -j16 on
  its share of the top's subdirectories (the least dustr-mpi should
  approach);
- mpirun -n K dustr-mpi -j16 on K clients;
- with --drm, mpiFileUtils' drm on K clients (a yardstick, built apart).
Prints each contender's median and the medians of the per-round ratios.
Runs as root (mount namespaces, FUSE); every removal happens beneath the
bench's own scratch directory.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ARGS = argparse.ArgumentParser()
ARGS.add_argument("build")
ARGS.add_argument("--client", required=True, metavar="CLIENT_SH")
ARGS.add_argument("--rounds", type=int, default=3)
ARGS.add_argument("--ranks", default="1,2,4")
ARGS.add_argument("--inflight", type=int, default=8)
ARGS.add_argument("--latency-us", type=int, default=1000)
ARGS.add_argument("--drm", metavar="DRM")
OPTIONS = ARGS.parse_args()

BUILD = os.path.abspath(OPTIONS.build)
FANOUT = 8
DEPTH = 4
MPI_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
           "OMPI_MCA_btl": "self,vader", "OMPI_MCA_plm_rsh_agent": ""}


def make_tree(top):
    """FANOUT ** DEPTH leaves below `top`, every directory empty."""
    paths = [top]
    for _ in range(DEPTH):
        paths = [os.path.join(p, str(i)) for p in paths for i in range(FANOUT)]
    for path in paths:
        os.makedirs(path)


def mpi_noop(scratch):
    """A program that only initialises and finalises MPI."""
    source = os.path.join(scratch, "noop.c")
    program = os.path.join(scratch, "noop")
    with open(source, "w") as f:
        f.write("#include <mpi.h>\nint main(int c, char** v) "
                "{ MPI_Init(&c, &v); MPI_Finalize(); return 0; }\n")
    subprocess.run(["mpicc", "-O2", "-o", program, source], check=True)
    return program


def timed(command, env):
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command),
                                         done.stderr.decode(errors="replace")[-600:]))
    return elapsed


def mpirun(k, command):
    return ["mpirun", "--oversubscribe", "-n", str(k), OPTIONS.client] + command


def hand_split(k, mount):
    """K clients at once, client i removing every K-th subdirectory of the
    top (then the top itself, by the first client, once all are done)."""
    names = [str(i) for i in range(FANOUT)]
    shares = [names[i::k] for i in range(k)]
    script = ('shares=(%s); cd %s && %s -j16 --no-undo ${shares[$OMPI_COMM_WORLD_RANK]}'
              % (" ".join("'%s'" % " ".join(s) for s in shares), os.path.join(mount, "T"),
                 os.path.join(BUILD, "dustr")))
    return mpirun(k, ["bash", "-c", script])


def contenders(k, mount, noop):
    dustr = os.path.join(BUILD, "dustr")
    top = os.path.join(mount, "T")
    listed = [("mpirun and MPI_Init alone", mpirun(k, [noop]))]
    if k == 1:
        listed.append(("dustr -j16, one client", [OPTIONS.client, dustr, "-j16", "--no-undo", top]))
    else:
        listed.append(("split by hand", hand_split(k, mount)))
    listed.append(("dustr-mpi -j16", mpirun(k, [os.path.join(BUILD, "dustr-mpi"), "-j16",
                                               "--no-undo", top])))
    if OPTIONS.drm:
        listed.append(("drm", mpirun(k, [OPTIONS.drm, top])))
    return listed


def main():
    for tool in ("mpirun", "mpicc"):
        if not shutil.which(tool):
            sys.exit("needs %s (openmpi-bin, libopenmpi-dev)" % tool)
    if not os.path.exists(os.path.join(BUILD, "dustr-mpi")):
        sys.exit("no dustr-mpi in %s" % BUILD)
    scratch = tempfile.mkdtemp(prefix="dustr-cluster-")
    export = os.path.join(scratch, "export")
    mount = os.path.join(scratch, "mnt")
    os.makedirs(export)
    os.makedirs(mount)
    env = dict(os.environ, SIM_EXPORT=export, SIM_MNT=mount,
               SIM_INFLIGHT=str(OPTIONS.inflight), SIM_LATENCY_US=str(OPTIONS.latency_us),
               SIM_CACHE_MS="0", **MPI_ENV)
    noop = mpi_noop(scratch)
    print("%d directories, %d requests in flight per client, %d us each"
          % (sum(FANOUT ** d for d in range(DEPTH + 1)), OPTIONS.inflight, OPTIONS.latency_us))
    try:
        for k in [int(k) for k in OPTIONS.ranks.split(",")]:
            times = {}
            for _ in range(OPTIONS.rounds):
                for name, command in contenders(k, mount, noop):
                    top = os.path.join(export, "T")
                    shutil.rmtree(top, ignore_errors=True)
                    make_tree(top)
                    times.setdefault(name, []).append(timed(command, env))
            print_clients(k, times)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def print_clients(k, times):
    base = "dustr -j16, one client" if k == 1 else "split by hand"
    print("%d client%s:" % (k, "" if k == 1 else "s"))
    for name, measured in times.items():
        ratios = [t / b for t, b in zip(measured, times[base])]
        print("  %-28s %7.3f s   %5.2f x %s" % (name, statistics.median(measured),
                                               statistics.median(ratios), base))
    if k == 1:
        started = times["mpirun and MPI_Init alone"]
        ratios = [t / (b + s) for t, b, s in zip(times["dustr-mpi -j16"], times[base], started)]
        print("  dustr-mpi -j16 %5.2f x (dustr -j16 + mpirun alone)" % statistics.median(ratios))


if __name__ == "__main__":
    main()
