// qmq: lists the jobs and steps of the cluster (the driver is queue.cpp).
#include "QmqDriver.h"

int main(int argc, char** argv) { return qmq_main(argc, argv); }
