dropout_inference*3ByJ(²PQ?”¨>?XÂþ½ŽÁ>1"¿sÉM¿s3Û>´LP?£‘ü>¬R	=*	BmaskJ
*6BkeptJ(²PQ?”¨>?XÂþ½ŽÁ>1"¿sÉM¿s3Û>´LP?£‘ü>¬R	=