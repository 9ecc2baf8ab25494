#!/bin/bash
# Starts a Slurm cluster of one node on this machine (munged, slurmctld and
# slurmd on localhost, with their files in a temporary directory), runs
# bench/shards_slurm.R against it through future.batchtools, and stops
# every daemon it started, also when the run fails.
#   bash bench/slurm_bench.sh [RESULTS_DIRECTORY]
# Needs root (the daemons run as root here) and Debian's slurm-wlm, munge
# and r-cran-future.batchtools. SLURM_CPUS (4) and SLURM_MEMORY_MB (8000)
# size the node; the ports are 16817 and 16818, away from a real cluster's.
set -euo pipefail
results="${1:-bench/results}"
here="$(cd "$(dirname "$0")" && pwd)"
cpus="${SLURM_CPUS:-4}"
memory="${SLURM_MEMORY_MB:-8000}"
state="$(mktemp -d /tmp/quorvex-slurm.XXXXXX)"
node="$(hostname -s)"
started=()

stop_daemons() {
  for pid_file in "${started[@]}"; do
    if [ -s "$pid_file" ]; then
      pid="$(cat "$pid_file")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$state"
}
trap stop_daemons EXIT

mkdir -p "$state/munge" "$state/slurmd" "$state/slurmctld" "$state/registry"
chmod 700 "$state/munge"
cp /etc/munge/munge.key "$state/munge/munge.key"
chmod 400 "$state/munge/munge.key"
started+=("$state/munge/munged.pid")
munged --force --key-file="$state/munge/munge.key" --socket="$state/munge/socket" \
  --pid-file="$state/munge/munged.pid" --log-file="$state/munge/munged.log" --seed-file="$state/munge/seed"

cat > "$state/slurm.conf" <<CONF
ClusterName=quorvex-bench
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$state/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$state/slurmctld
SlurmdSpoolDir=$state/slurmd
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=bench Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$state/slurm.conf"
started+=("$state/slurmctld.pid" "$state/slurmd.pid")
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N "$node"

for _ in $(seq 1 100); do
  if sinfo -h -o '%T' 2>/dev/null | grep -q -E '^(idle|mixed|allocated)'; then break; fi
  sleep 0.2
done
sinfo -h -o '%P %T %c %m' || { cat "$state"/*.log; exit 1; }

# batchtools lists the jobs of $USER; without it every future looks expired.
export USER="${USER:-$(id -un)}"
export SLURM_BENCH_REGISTRY="$state/registry"
export SLURM_BENCH_CPUS="$cpus"
Rscript "$here/shards_slurm.R" "$results"
