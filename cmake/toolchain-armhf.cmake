# Cross build for Debian armhf with Debian's cross compiler (crossbuild-essential-armhf);
# the target's libraries (libtinfo) come from the armhf packages installed by multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PHONSORT_DEB_ARCH armhf)
# A 32-bit target: file offsets and times of 64 bits, so that a directory file past 2 GiB
# is refused cleanly rather than misread, and the listing's date survives 2038.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
