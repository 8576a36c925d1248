"""Builds the extension skiff._skiff with the project's CMake build (the repository is this
folder's parent, or SKIFF_SOURCE_DIR for a copy of this folder elsewhere) and puts
skiff.library, the host library and the engine beside it, so the installed package needs no other part
of skiff."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

REPOSITORY = Path(os.environ.get("SKIFF_SOURCE_DIR") or Path(__file__).resolve().parent.parent)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (REPOSITORY / "include" / "skiff" / "skiff.hpp").is_file():
            sys.exit("skiff: build from python/ inside the skiff repository (%s)" % REPOSITORY)
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(REPOSITORY), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DSKIFF_TESTS=OFF", "-DSKIFF_BENCH=OFF",
                     "-DSKIFF_PYTHON=ON", "-DSKIFF_PYTHON_BUNDLE=ON",
                     "-DPython_EXECUTABLE=" + sys.executable]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "skiff_python",
                        "skifflibrary", "-j", str(os.cpu_count() or 2)], check=True)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = next((build / "python" / "package" / "skiff").glob("_skiff*.so"))
        shutil.copyfile(built, target)
        shutil.copyfile(build / "frame" / "skiff.library", target.parent / "skiff.library")
        # The host library under its soname, the name the extension asks the loader for.
        host = (build / "host" / "libskiffhost.so").resolve()
        soname = next(p.name for p in (build / "host").glob("libskiffhost.so.*")
                      if p.is_symlink() and p.name.count(".") == 2)
        shutil.copyfile(host, target.parent / soname)
        # The engine has no soname: the extension asks for it by its file name.
        shutil.copyfile(build / "engine" / "libskiffengine.so", target.parent / "libskiffengine.so")


setup(ext_modules=[Extension("skiff._skiff", sources=[])], cmdclass={"build_ext": CMakeBuild})
