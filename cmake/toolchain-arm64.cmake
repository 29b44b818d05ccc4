# Cross build for Debian arm64 with Debian's cross compiler (crossbuild-essential-arm64);
# the target's libraries (libtinfo) come from the arm64 packages installed by multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PHONSORT_DEB_ARCH arm64)
