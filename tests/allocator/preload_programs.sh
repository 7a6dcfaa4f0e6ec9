#!/usr/bin/env bash
# Real programs on liborralloc.so: each must exit 0 with the same output as
# without the preload. Usage: preload_programs.sh /path/to/liborralloc.so
set -euo pipefail

library=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# run NAME COMMAND...: compares stdout and exit status with and without.
run() {
  local name=$1
  shift
  local plain preloaded status=0
  plain=$("$@" 2>/dev/null | md5sum)
  preloaded=$(LD_PRELOAD=$library "$@" 2>"$work/$name.err" | md5sum) || status=$?
  if [ "$status" -eq 0 ] && [ "$plain" = "$preloaded" ]; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name (status $status)"
    cat "$work/$name.err"
    failed=$((failed + 1))
  fi
}

python_workload() {
  python3 - <<'PY'
import random
random.seed(3)
total = 0
for round in range(2):
    objects = [{"k": i, "v": str(i) * (i % 7), "t": (i, i * 2)} for i in range(500000)]
    random.shuffle(objects)
    total += sum(len(o["v"]) for o in objects[::3])
    del objects
text = "".join(str(i) for i in range(200000))
print(total, len(text), sorted(set(text)))
PY
}

git_workload() {
  local repo=$work/repo-$1
  rm -rf "$repo"
  git init -q "$repo"
  for i in $(seq 1 20); do
    seq 1 $((i * 500)) > "$repo/file$i.txt"
    git -C "$repo" add "file$i.txt"
    git -C "$repo" -c user.name=t -c user.email=t@t -c commit.gpgsign=false \
      commit -q -m "commit $i" --date="2020-01-01T00:00:$((i % 60))" \
      && true
  done
  git -C "$repo" gc -q
  git -C "$repo" log --format='%s %T' | head -50
  git -C "$repo" diff HEAD~10 --stat | tail -1
}

sqlite_workload() {
  sqlite3 ":memory:" <<'SQL'
CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO t SELECT i, 'name' || (i * 7919 % 300000), i * 0.5 FROM n;
CREATE INDEX t_name ON t(name);
SELECT count(*), sum(value), min(name), max(name) FROM t;
SELECT name, count(*) FROM t GROUP BY substr(name, 1, 6) ORDER BY 2 DESC LIMIT 5;
DELETE FROM t WHERE id % 3 = 0;
SELECT count(*) FROM t WHERE name LIKE 'name1%';
SQL
}

seq 1 1000000 | awk '{ print ($1 * 7919) % 1000003 " line " $1 }' > "$work/unsorted.txt"

export GIT_AUTHOR_DATE=2020-01-01T00:00:00 GIT_COMMITTER_DATE=2020-01-01T00:00:00
export -f python_workload git_workload sqlite_workload
export work
run python bash -c python_workload
run git bash -c 'git_workload "$RANDOM$$"'
run sqlite3 bash -c sqlite_workload
run sort sort -n "$work/unsorted.txt"

# With the P option the statistics come out at exit.
printout=$(MALLOC_OPTIONS=P LD_PRELOAD=$library python3 -c 'x = [str(i) for i in range(10000)]' 2>&1 >/dev/null)
if grep -q -- '--- End malloc statistics ---' <<<"$printout"; then
  echo "ok: statistics printout"
  passed=$((passed + 1))
else
  echo "FAILED: statistics printout"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
