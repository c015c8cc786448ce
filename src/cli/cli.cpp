namespace tessarine {}
