#pragma once

// Helpers of the document, signature and handler units: new containers written the way the
// signing update writes them, and a bounded walk over trees of dictionaries.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdf/ZQPDF.h"

namespace zq::pdfdoc {

// Action, Fields and PDF 2.0's P of a field lock (ISO 32000-1 Table 233) or of FieldMDP transform
// parameters (Table 256); an unknown or missing action reads as fmaUnknown, a missing P as 0.
void ReadFieldLock(TOmPDFDictionary& ADict, TZQPDFFieldMDPAction& AAction, std::vector<std::string>& AFields,
                   int32_t& AP);

inline TOmPDFDictionary* NewDict(TOmPDFFile& AFile) {
  auto* D = AFile.New<TOmPDFDictionary>();
  D->SetRender(true);
  return D;
}

inline TOmPDFArray* NewArray(TOmPDFFile& AFile) {
  auto* A = AFile.New<TOmPDFArray>();
  A->SetBefore({});
  A->SetRender(true);
  return A;
}

// Items of an array stand on one line, separated by single spaces.
inline void AddItem(TOmPDFArray* AArray, TOmPDFObject* AItem) {
  AItem->SetAfter({});
  AArray->Add(AItem);
}

inline void CompactItems(TOmPDFArray* AArray) {
  AArray->SetBefore({});
  for (int I = 0; I < AArray->GetCount(); ++I)
    if (TOmPDFObject* Item = AArray->GetItem(I)) Item->SetAfter({});
  AArray->Refresh();
}

// Pre-order walk over a tree of dictionaries: AVisit(node, depth, kids) appends the links of the
// node's children in order (references are followed only when a child is reached, so a walk that
// ends early loads no more than it visits) and answers false to end the walk. A node met again (a
// cycle or a shared subtree) is not entered twice, and a tree deeper than AMaxDepth is an error,
// so hostile trees end either way.
template <class TVisit>
void WalkTree(TOmPDFObject* ARoot, size_t AMaxDepth, std::string_view AWhat, TVisit AVisit) {
  std::vector<std::pair<TOmPDFObject*, size_t>> Stack;
  if (ARoot) Stack.emplace_back(ARoot, 0);
  std::unordered_set<TOmPDFDictionary*> Seen;
  std::vector<TOmPDFObject*> Kids;
  while (!Stack.empty()) {
    auto [Link, Depth] = Stack.back();
    Stack.pop_back();
    auto* Node = dynamic_cast<TOmPDFDictionary*>(Resolve(Link));
    if (!Node || !Seen.insert(Node).second) continue;
    if (Depth > AMaxDepth)
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP,
                                "Invalid document (" + std::string(AWhat) + " nested too deeply)");
    Kids.clear();
    if (!AVisit(Node, Depth, Kids)) return;
    for (auto It = Kids.rbegin(); It != Kids.rend(); ++It) Stack.emplace_back(*It, Depth + 1);
  }
}

} // namespace zq::pdfdoc
