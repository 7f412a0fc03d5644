#include "qm/CpuUsage.h"

CpuUsage::operator string() const {
  string text = string(cpus_);
  if (mcm_ids_.empty()) return text;
  text += "MCM ";
  for (int id : mcm_ids_) {
    text += string(id);
    text += " ";
  }
  return text;
}
