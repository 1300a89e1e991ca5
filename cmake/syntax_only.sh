#!/bin/sh
# Compiler launcher for checks that only ask whether a source compiles: the compiler parses and
# checks it (templates included) but generates no code, and an empty object is left at the -o path
# so the build sees the step done. Any further launcher (ccache) follows as the first argument.
out=
prev=
for arg in "$@"; do
    if [ "$prev" = "-o" ]; then
        out=$arg
    fi
    prev=$arg
done
case $out in
# A precompiled header is code the checks read, so it is generated in full.
*.gch) exec "$@" ;;
esac
"$@" -fsyntax-only || exit
: >"$out"
