# Sourced by the benchmark scripts that compare this checkout's CPU backend
# with one whose only difference is the DKKC8 convolution kernel file of
# another commit, after `repo` is set.
#   old_kernel_tree COMMIT TARGET...
# makes (or refreshes) a detached worktree at this checkout's HEAD, with
# its uncommitted changes, in $TARQ_OLD_TREE (default: conv-old beside this
# checkout), replaces that one file with COMMIT's, builds the TARGETs in its
# build folder and sets `old_build` to that folder. COMMIT may instead be
# the build folder of another checkout (a worktree of an older commit, built
# with the TARGETs): it is taken as it is.
old_kernel_file=lib/Backends/CPU/libjit_cpu/libjit_cpu_conv.cpp
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(dirname "$repo")")}"

old_kernel_tree() {
  local commit="$1" tree="${TARQ_OLD_TREE:-$(dirname "$repo")/conv-old}" head
  shift
  if [ -d "$commit/bench" ]; then
    old_build="$(cd "$commit" && pwd)"
    echo "second build $old_build as it is" >&2
    return
  fi
  head=$(git -C "$repo" rev-parse HEAD)
  if [ ! -e "$tree/.git" ]; then
    git -C "$repo" worktree add -q --detach "$tree" "$head"
  fi
  git -C "$tree" checkout -q -f --detach "$head"
  git -C "$repo" diff HEAD --binary | git -C "$tree" apply --allow-empty
  git -C "$repo" show "$commit:$old_kernel_file" >"$tree/$old_kernel_file"
  echo "second tree $tree at ${head:0:7} with $old_kernel_file of $commit:" \
    "$(git -C "$tree" diff --stat HEAD | tail -n1)" >&2
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$tree/build" -j6 --target "$@" >/dev/null
  old_build="$tree/build"
}
