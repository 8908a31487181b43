// What the progress record tells the status document.
#pragma once

// The value just written to the progress file.
void UPDATE_StatusPublished(unsigned int uiValue);
// The progress record changed: the document is written again.
void UPDATE_StatusRecordChanged();
