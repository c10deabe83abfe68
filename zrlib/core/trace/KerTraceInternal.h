// State shared by the files of the trace facility.
#pragma once
#include <string>

#include "zrlib/core/trace/KerTrace.h"

struct KerTraceFileWriter;

// Texts of the intro, from the settings the facility was started with.
std::string KerTraceVersionText();
std::string KerTraceTimeZoneText();
uint64_t KerTraceNowMs();

// The trace file writer (KerTraceFile.cpp).
KerTraceFileWriter* KerTraceFileStart(const KerTraceSettings& settings, KerTraceCache* cache,
                                      void (*wakeDrain)());
void KerTraceFileDrain(KerTraceFileWriter* writer);
void KerTraceFileStop(KerTraceFileWriter* writer);
void KerTraceAbortFlush(KerTraceFileWriter* writer);
